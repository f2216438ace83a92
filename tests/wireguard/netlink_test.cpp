// The generic netlink messages, against bytes laid out by hand from the
// kernel header's constants: the set request, its split over several
// messages, a device dump whose peer continues in the next message, broken
// answers, and the missing family (this machine has no WireGuard module).
#include <arpa/inet.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "wireguard/control_codec.h"
#include "wireguard/wireguard.h"

namespace kv::wireguard {
namespace {

using genl::Bytes;
using std::chrono::seconds;

constexpr uint16_t kFamily = 0x1b;
constexpr const char* kPrivate = "CMaHMsqeNh1cpqDpDiP80O+PFu0E6gXWh6mspOeb73I=";
constexpr const char* kPublic = "DSFQs0VHxQMXpPTvcq1t5cCLHb1dMrYYjlJHN2l7agw=";
constexpr const char* kPeerA = "nm8RXRqtSOtmUdcGgCqp0/3EwpXtaQ0i2jOupJ8YBjc=";
constexpr const char* kPsk = "aWMu91jE6pXSAsQnWYQVKK7MJ7/Y18TfIhmwfTXzsZs=";
constexpr const char* kPeerB = "lHwPKx3wxledRcoNtk50oAPqPZg8DIXZr8Ct5plrxiY=";

// ---------------------------------------------------------------- bytes by hand

template <class T>
Bytes Raw(const T& value) {
  Bytes out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}
Bytes KeyBytes(const char* base64) {
  auto key = KeyFromBase64(base64);
  return Bytes(key->begin(), key->end());
}
Bytes Str(const std::string& s) {
  Bytes out(s.begin(), s.end());
  out.push_back(0);
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// One attribute: length, type, payload, zero padding to four bytes.
Bytes Attr(uint16_t type, const Bytes& payload) {
  Bytes out = Raw(nlattr{static_cast<uint16_t>(NLA_HDRLEN + payload.size()), type});
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize(NLA_ALIGN(out.size()));
  return out;
}
Bytes Nest(uint16_t type, std::initializer_list<Bytes> children) { return Attr(type | NLA_F_NESTED, Cat(children)); }
Bytes Message(uint16_t type, uint16_t flags, uint32_t seq, uint8_t cmd, const Bytes& attrs) {
  const Bytes body = Cat({Raw(genlmsghdr{cmd, WG_GENL_VERSION, 0}), attrs});
  return Cat({Raw(nlmsghdr{static_cast<uint32_t>(NLMSG_HDRLEN + body.size()), type, flags, seq, 0}), body});
}
Bytes Done(uint32_t seq) { return Cat({Raw(nlmsghdr{NLMSG_HDRLEN + 4, NLMSG_DONE, NLM_F_MULTI, seq, 0}), Raw(0)}); }
Bytes ErrorMessage(uint32_t seq, int err) {
  nlmsgerr e{};
  e.error = -err;
  return Cat({Raw(nlmsghdr{static_cast<uint32_t>(NLMSG_HDRLEN + sizeof e), NLMSG_ERROR, 0, seq, 0}), Raw(e)});
}
Bytes V4(const char* text) {
  Bytes out(4);
  inet_pton(AF_INET, text, out.data());
  return out;
}
Bytes V6(const char* text) {
  Bytes out(16);
  inet_pton(AF_INET6, text, out.data());
  return out;
}
Bytes AllowedIp(uint16_t family, const Bytes& addr, uint8_t bits) {
  return Nest(0, {Attr(WGALLOWEDIP_A_FAMILY, Raw(family)), Attr(WGALLOWEDIP_A_IPADDR, addr),
                  Attr(WGALLOWEDIP_A_CIDR_MASK, Raw(bits))});
}
Bytes SockaddrV4(const char* ip, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sin.sin_addr);
  return Raw(sin);
}
Bytes SockaddrV6(const char* ip, uint16_t port) {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &sin6.sin6_addr);
  return Raw(sin6);
}

// ---------------------------------------------------------------- set device

TEST(NetlinkEncodeTest, SetDeviceLayout) {
  const DeviceConfig cfg{
      .private_key = kPrivate,
      .listen_port = 51820,
      .fwmark = 0x1234,
      .replace_peers = true,
      .peers = {PeerConfig{.public_key = kPeerA,
                           .preshared_key = kPsk,
                           .endpoint = "10.200.0.2:51821",
                           .persistent_keepalive = seconds(25),
                           .replace_allowed_ips = true,
                           .allowed_ips = {"10.99.0.2/32", "fd00:99::/64"}},
                PeerConfig{.public_key = kPeerB, .remove = true, .allowed_ips = {"10.1.1.1/32"}}},
  };
  auto messages = genl::EncodeSetDevice(kFamily, 7, "kvwg0", cfg);
  ASSERT_TRUE(messages.has_value()) << messages.error().msg;
  const Bytes want = Message(
      kFamily, NLM_F_REQUEST | NLM_F_ACK, 7, WG_CMD_SET_DEVICE,
      Cat({Attr(WGDEVICE_A_IFNAME, Str("kvwg0")), Attr(WGDEVICE_A_PRIVATE_KEY, KeyBytes(kPrivate)),
           Attr(WGDEVICE_A_LISTEN_PORT, Raw(uint16_t{51820})), Attr(WGDEVICE_A_FWMARK, Raw(uint32_t{0x1234})),
           Attr(WGDEVICE_A_FLAGS, Raw(uint32_t{WGDEVICE_F_REPLACE_PEERS})),
           Nest(WGDEVICE_A_PEERS,
                {Nest(0, {Attr(WGPEER_A_PUBLIC_KEY, KeyBytes(kPeerA)),
                          Attr(WGPEER_A_FLAGS, Raw(uint32_t{WGPEER_F_REPLACE_ALLOWEDIPS})),
                          Attr(WGPEER_A_PRESHARED_KEY, KeyBytes(kPsk)),
                          Attr(WGPEER_A_ENDPOINT, SockaddrV4("10.200.0.2", 51821)),
                          Attr(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, Raw(uint16_t{25})),
                          Nest(WGPEER_A_ALLOWEDIPS,
                               {AllowedIp(AF_INET, V4("10.99.0.2"), 32), AllowedIp(AF_INET6, V6("fd00:99::"), 64)})}),
                 Nest(0, {Attr(WGPEER_A_PUBLIC_KEY, KeyBytes(kPeerB)),
                          Attr(WGPEER_A_FLAGS, Raw(uint32_t{WGPEER_F_REMOVE_ME}))})})}));
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0], want);
}

TEST(NetlinkEncodeTest, ListenPortOnlyIsOneSmallMessage) {
  auto messages = genl::EncodeSetDevice(kFamily, 1, "kvwg0", DeviceConfig{.listen_port = 0});
  ASSERT_TRUE(messages.has_value()) << messages.error().msg;
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0], Message(kFamily, NLM_F_REQUEST | NLM_F_ACK, 1, WG_CMD_SET_DEVICE,
                                    Cat({Attr(WGDEVICE_A_IFNAME, Str("kvwg0")),
                                         Attr(WGDEVICE_A_LISTEN_PORT, Raw(uint16_t{0}))})));
}

// Reads the set messages back as if they were a dump: the merged result must
// hold every peer with every allowed IP, in order.
TEST(NetlinkEncodeTest, LargePeerListsSplitAcrossMessages) {
  DeviceConfig cfg{.private_key = kPrivate, .replace_peers = true};
  for (int p = 0; p < 6; ++p) {
    PeerConfig peer{.public_key = KeyToBase64(PublicKeyOf(Key{static_cast<uint8_t>(p + 1)})),
                    .endpoint = fmt::format("10.200.0.{}:51820", p + 1),
                    .replace_allowed_ips = true};
    for (int i = 0; i < (p == 2 ? 40 : 2); ++i) peer.allowed_ips.push_back(fmt::format("10.{}.{}.0/24", p, i));
    cfg.peers.push_back(peer);
  }
  constexpr size_t kMax = 512;
  auto messages = genl::EncodeSetDevice(kFamily, 100, "kvwg0", cfg, kMax);
  ASSERT_TRUE(messages.has_value()) << messages.error().msg;
  ASSERT_GT(messages->size(), 2u);

  std::vector<Bytes> as_dump;
  for (size_t i = 0; i < messages->size(); ++i) {
    const auto& m = (*messages)[i];
    EXPECT_LE(m.size(), kMax);
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(m.data());
    EXPECT_EQ(nlh->nlmsg_seq, 100 + i);
    EXPECT_EQ(nlh->nlmsg_len, m.size());
    as_dump.push_back(m);
  }
  as_dump.push_back(Done(0));
  auto merged = genl::DecodeGetDevice(as_dump);
  ASSERT_TRUE(merged.has_value()) << merged.error().msg;
  EXPECT_EQ(merged->private_key, kPrivate);
  ASSERT_EQ(merged->peers.size(), cfg.peers.size());
  for (size_t p = 0; p < cfg.peers.size(); ++p) {
    EXPECT_EQ(merged->peers[p].PublicKey, cfg.peers[p].public_key);
    EXPECT_EQ(merged->peers[p].AllowedIPs, cfg.peers[p].allowed_ips) << "peer " << p;
  }

  // The device's own fields (and its replace-peers flag) go in the first message only.
  const Bytes private_attr = Attr(WGDEVICE_A_PRIVATE_KEY, KeyBytes(kPrivate));
  for (size_t i = 1; i < messages->size(); ++i)
    EXPECT_EQ(std::search((*messages)[i].begin(), (*messages)[i].end(), private_attr.begin(), private_attr.end()),
              (*messages)[i].end());

  EXPECT_FALSE(genl::EncodeSetDevice(kFamily, 1, "kvwg0", cfg, 64).has_value()) << "a peer cannot fit in 64 bytes";
}

// ---------------------------------------------------------------- get device

std::vector<Bytes> SplitDump() {
  __kernel_timespec handshake{.tv_sec = 1723537145, .tv_nsec = 250000000};
  const Bytes first = Message(
      kFamily, NLM_F_MULTI, 9, WG_CMD_GET_DEVICE,
      Cat({Attr(WGDEVICE_A_IFINDEX, Raw(uint32_t{7})), Attr(WGDEVICE_A_IFNAME, Str("kvwg0")),
           Attr(WGDEVICE_A_PRIVATE_KEY, KeyBytes(kPrivate)), Attr(WGDEVICE_A_PUBLIC_KEY, KeyBytes(kPublic)),
           Attr(WGDEVICE_A_LISTEN_PORT, Raw(uint16_t{51820})), Attr(WGDEVICE_A_FWMARK, Raw(uint32_t{0})),
           Nest(WGDEVICE_A_PEERS,
                {Nest(0, {Attr(WGPEER_A_PUBLIC_KEY, KeyBytes(kPeerA)), Attr(WGPEER_A_PRESHARED_KEY, Bytes(32, 0)),
                          Attr(WGPEER_A_ENDPOINT, SockaddrV4("10.200.0.2", 51821)),
                          Nest(WGPEER_A_ALLOWEDIPS, {AllowedIp(AF_INET, V4("10.99.0.2"), 32)})}),
                 Nest(0, {Attr(WGPEER_A_PUBLIC_KEY, KeyBytes(kPeerB)), Attr(WGPEER_A_PRESHARED_KEY, KeyBytes(kPsk)),
                          Attr(WGPEER_A_ENDPOINT, SockaddrV6("fd00:200::2", 51822)),
                          Attr(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, Raw(uint16_t{25})),
                          Attr(WGPEER_A_LAST_HANDSHAKE_TIME, Raw(handshake)),
                          Attr(WGPEER_A_RX_BYTES, Raw(uint64_t{1000})), Attr(WGPEER_A_TX_BYTES, Raw(uint64_t{2000})),
                          Attr(WGPEER_A_PROTOCOL_VERSION, Raw(uint32_t{1})),
                          Nest(WGPEER_A_ALLOWEDIPS, {AllowedIp(AF_INET, V4("10.99.0.3"), 32)})})})}));
  // The kernel repeats only the device's name and the peer's key when its
  // allowed IPs run on into the next message.
  const Bytes second = Message(
      kFamily, NLM_F_MULTI, 9, WG_CMD_GET_DEVICE,
      Cat({Attr(WGDEVICE_A_IFNAME, Str("kvwg0")),
           Nest(WGDEVICE_A_PEERS,
                {Nest(0, {Attr(WGPEER_A_PUBLIC_KEY, KeyBytes(kPeerB)),
                          Nest(WGPEER_A_ALLOWEDIPS, {AllowedIp(AF_INET6, V6("fd00:99::"), 64),
                                                     AllowedIp(AF_INET, V4("10.98.0.0"), 16)})})})}));
  // Two datagrams; the second also carries the end of the dump.
  return {first, Cat({second, Done(9)})};
}

TEST(NetlinkDecodeTest, DumpSplitAcrossMessagesIsMerged) {
  auto dev = genl::DecodeGetDevice(SplitDump());
  ASSERT_TRUE(dev.has_value()) << dev.error().msg;
  const Device want{
      .name = "kvwg0",
      .private_key = kPrivate,
      .public_key = kPublic,
      .listen_port = 51820,
      .peers = {models::WgPeer{.PublicKey = kPeerA, .Endpoint = "10.200.0.2:51821", .AllowedIPs = {"10.99.0.2/32"}},
                models::WgPeer{.PublicKey = kPeerB,
                               .PresharedKey = kPsk,
                               .Endpoint = "[fd00:200::2]:51822",
                               .PersistentKeepaliveInterval = 25'000'000'000,
                               .LastHandshakeTime = util::Time::FromUnix(1723537145, 250000000),
                               .ReceiveBytes = 1000,
                               .TransmitBytes = 2000,
                               .AllowedIPs = {"10.99.0.3/32", "fd00:99::/64", "10.98.0.0/16"},
                               .ProtocolVersion = 1}},
  };
  EXPECT_EQ(*dev, want);
}

TEST(NetlinkDecodeTest, BrokenAnswersAreErrors) {
  const auto dump = SplitDump();
  const Bytes port_too_wide = Message(kFamily, NLM_F_MULTI, 9, WG_CMD_GET_DEVICE,
                                      Attr(WGDEVICE_A_LISTEN_PORT, Raw(uint32_t{51820})));
  const Bytes short_endpoint = Message(
      kFamily, NLM_F_MULTI, 9, WG_CMD_GET_DEVICE,
      Nest(WGDEVICE_A_PEERS, {Nest(0, {Attr(WGPEER_A_PUBLIC_KEY, KeyBytes(kPeerA)), Attr(WGPEER_A_ENDPOINT, Bytes(6, 2))})}));
  const Bytes keyless_peer = Message(kFamily, NLM_F_MULTI, 9, WG_CMD_GET_DEVICE,
                                     Nest(WGDEVICE_A_PEERS, {Nest(0, {Attr(WGPEER_A_RX_BYTES, Raw(uint64_t{1}))})}));
  const std::vector<std::pair<const char*, std::vector<Bytes>>> cases = {
      {"nothing", {}},
      {"no such device", {ErrorMessage(9, ENODEV)}},
      {"no end of dump", {dump[0]}},
      {"only the end", {Done(9)}},
      {"port of four bytes", {port_too_wide, Done(9)}},
      {"endpoint of six bytes", {short_endpoint, Done(9)}},
      {"peer without key", {keyless_peer, Done(9)}},
  };
  for (const auto& [what, answer] : cases) EXPECT_FALSE(genl::DecodeGetDevice(answer).has_value()) << what;

  // A datagram cut short is refused; a message whose own length cuts its
  // attributes anywhere must at least be read without harm.
  for (size_t n = 0; n < dump[0].size(); ++n) {
    Bytes cut(dump[0].begin(), dump[0].begin() + n);
    EXPECT_FALSE(genl::DecodeGetDevice({cut, Done(9)}).has_value()) << "cut at " << n;
    if (n < NLMSG_HDRLEN) continue;
    reinterpret_cast<nlmsghdr*>(cut.data())->nlmsg_len = static_cast<uint32_t>(n);
    (void)genl::DecodeGetDevice({cut, Done(9)});
  }
}

// ---------------------------------------------------------------- family lookup

TEST(NetlinkFamilyTest, LookupRequestAndAnswers) {
  EXPECT_EQ(genl::EncodeGetFamily(3),
            Cat({Raw(nlmsghdr{NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN + 12, GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, 3, 0}),
                 Raw(genlmsghdr{CTRL_CMD_GETFAMILY, 1, 0}), Attr(CTRL_ATTR_FAMILY_NAME, Str("wireguard"))}));

  Bytes found = Message(GENL_ID_CTRL, 0, 3, CTRL_CMD_NEWFAMILY,
                        Cat({Attr(CTRL_ATTR_FAMILY_NAME, Str("wireguard")), Attr(CTRL_ATTR_FAMILY_ID, Raw(kFamily))}));
  EXPECT_EQ(genl::DecodeGetFamily({found, ErrorMessage(3, 0)}).value(), kFamily);

  auto missing = genl::DecodeGetFamily({ErrorMessage(3, ENOENT)});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().msg.find("generic netlink family \"wireguard\" not found"), std::string::npos)
      << missing.error().msg;
}

// A kernel stand-in behind the client's netlink connection.
class FakeKernel : public NetlinkConn {
 public:
  explicit FakeKernel(std::vector<Bytes>* sent) : sent_(sent) {}
  util::Result<std::vector<Bytes>> Exchange(const Bytes& request) override {
    sent_->push_back(request);
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(request.data());
    if (nlh->nlmsg_type == GENL_ID_CTRL)
      return std::vector<Bytes>{Message(GENL_ID_CTRL, 0, nlh->nlmsg_seq, CTRL_CMD_NEWFAMILY,
                                        Attr(CTRL_ATTR_FAMILY_ID, Raw(kFamily))),
                                ErrorMessage(nlh->nlmsg_seq, 0)};
    const auto* genl = reinterpret_cast<const genlmsghdr*>(request.data() + NLMSG_HDRLEN);
    if (genl->cmd == WG_CMD_GET_DEVICE) return SplitDump();
    return std::vector<Bytes>{ErrorMessage(nlh->nlmsg_seq, 0)};
  }

 private:
  std::vector<Bytes>* sent_;
};

TEST(ClientNetlinkTest, DeviceWithoutUapiSocketGoesThroughNetlink) {
  testing::TempDir dir;
  std::vector<Bytes> sent;
  auto client = Client::Open({.uapi_dir = dir.path().string(), .open_netlink = [&]() -> util::Result<std::unique_ptr<NetlinkConn>> {
                                return std::make_unique<FakeKernel>(&sent);
                              }});
  ASSERT_TRUE(client.has_value());
  auto dev = client->Device("kvwg0");
  ASSERT_TRUE(dev.has_value()) << dev.error().msg;
  EXPECT_EQ(dev->peers.size(), 2u);
  ASSERT_TRUE(client->ConfigureDevice("kvwg0", DeviceConfig{.listen_port = 51820}).has_value());
  // One family lookup, then requests addressed to the family.
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 1; i < sent.size(); ++i)
    EXPECT_EQ(reinterpret_cast<const nlmsghdr*>(sent[i].data())->nlmsg_type, kFamily);
}

// This machine has no WireGuard kernel module: the real kernel must say so cleanly.
TEST(ClientNetlinkTest, MissingKernelFamilyIsACleanError) {
  testing::TempDir dir;
  auto client = Client::Open({.uapi_dir = dir.path().string()});
  ASSERT_TRUE(client.has_value());
  auto dev = client->Device("kvnowg0");
  ASSERT_FALSE(dev.has_value());
  EXPECT_TRUE(dev.error().msg.starts_with("wireguard: device kvnowg0: ")) << dev.error().msg;
  const bool no_family = dev.error().msg.find("generic netlink family \"wireguard\" not found") != std::string::npos;
  const bool no_device = dev.error().msg.find(util::ErrnoText(ENODEV)) != std::string::npos;  // module present after all
  EXPECT_TRUE(no_family || no_device) << dev.error().msg;
  EXPECT_FALSE(client->ConfigureDevice("kvnowg0", DeviceConfig{.listen_port = 1}).has_value());
  auto all = client->Devices();
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
}

}  // namespace
}  // namespace kv::wireguard
