// The difference between the device and the wanted state: what a sync sends
// when the device already holds its peers, and what it sends through the
// control client (nothing, the difference, or everything when the device
// cannot be read).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "wireguard/control_codec.h"
#include "wireguard/fake_uapi.h"
#include "wireguard/peers.h"
#include "wireguard/wireguard.h"

namespace kv::wireguard {

// Readable failures: the request as fields.
void PrintTo(const DeviceConfig& cfg, std::ostream* os) {
  *os << fmt::format("{{private_key={} listen_port={} replace_peers={}", cfg.private_key.value_or("-"),
                     cfg.listen_port ? std::to_string(*cfg.listen_port) : "-", cfg.replace_peers);
  for (const PeerConfig& p : cfg.peers)
    *os << fmt::format("\n  peer {}{}{} psk={} endpoint={} keepalive={} replace_ips={} ips=[{}]", p.public_key,
                       p.remove ? " remove" : "", p.update_only ? " update_only" : "", p.preshared_key.value_or("-"),
                       p.endpoint.value_or("-"),
                       p.persistent_keepalive ? std::to_string(p.persistent_keepalive->count()) : "-",
                       p.replace_allowed_ips, fmt::join(p.allowed_ips, ","));
  *os << "}";
}

namespace {

using std::chrono::seconds;

// The node's own keys, and two peers and a hub.
const std::string kPrivate = "aEl1C9qG8fzUbrJn2RvOQn7poqL1ENngpb5be5KPjkw=";
const std::string kPublic = "j0dBW4kBMdfQXGR8Ms0i9+ooLijCPbOXnFmmm2H4yyc=";
const std::string kOtherPrivate = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kB = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
const std::string kC = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string kHub = "Z8F7dLQGqDhEI65gIQ9FSk8enR5CpTm0E9fdUHY8+lA=";
const std::string kPsk = "DKZMsyeT9j9lcpKvFGZ7nrMD+CokWujQI3L6iEZK6m4=";

const util::Time kNow = util::Time::FromUnix(1'700'000'000);
constexpr int64_t kSecond = 1'000'000'000;

// A hub and peer b.
models::Config BaseConfig() {
  models::Config cfg;
  cfg.Wireguard.PrivateKey = kPrivate;
  cfg.Wireguard.PublicKey = kPublic;
  cfg.Wireguard.Servers = {MakePeer("hub", kHub, "10.0.0.9:51820", "100.127.128.0/18", "")};
  cfg.Wireguard.Peers = {MakePeer("b", kB, "10.0.0.2:51820", "100.127.130.7,10.9.0.0/24", "25")};
  return cfg;
}

// The device as replacing all its peers with BaseConfig left it, after some traffic.
Device ProgrammedDevice() {
  return Device{.name = "kwg0",
                .private_key = kPrivate,
                .public_key = kPublic,
                .listen_port = 51820,
                .peers = {models::WgPeer{.PublicKey = kHub,
                                         .Endpoint = "10.0.0.9:51820",
                                         .PersistentKeepaliveInterval = 25 * kSecond,
                                         .AllowedIPs = {"100.127.128.0/18"}},
                          models::WgPeer{.PublicKey = kB,
                                         .Endpoint = "10.0.0.2:51820",
                                         .PersistentKeepaliveInterval = 25 * kSecond,
                                         .LastHandshakeTime = util::Time::FromUnix(kNow.unix_sec - 100),
                                         .ReceiveBytes = 4096,
                                         .TransmitBytes = 8192,
                                         .AllowedIPs = {"100.127.130.7/32", "10.9.0.0/24"},
                                         .ProtocolVersion = 1}}};
}

util::Result<std::string> LiteralResolve(const std::string& host_port) { return host_port; }

// Peer b on ProgrammedDevice.
models::WgPeer& PeerB(Device& device) { return device.peers[1]; }

models::WgPeer SeenAt(const std::string& endpoint, int64_t seconds_ago) {
  return models::WgPeer{.PublicKey = kB,
                        .Endpoint = endpoint,
                        .LastHandshakeTime = util::Time::FromUnix(kNow.unix_sec - seconds_ago)};
}

TEST(DiffDeviceConfig, SendsOnlyWhatDiffersFromTheDevice) {
  struct Case {
    std::string what;
    std::function<void(models::Config&, models::WgPeerMap&, Device&)> change;
    DeviceConfig want;
  } cases[] = {
      {"nothing changed", [](auto&, auto&, auto&) {}, {}},
      {"new peer",
       [](models::Config& c, auto&, auto&) {
         c.Wireguard.Peers.push_back(MakePeer("c", kC, "10.0.0.3:51820", "10.9.3.0/24", "25"));
       },
       {.peers = {{.public_key = kC,
                   .endpoint = "10.0.0.3:51820",
                   .persistent_keepalive = seconds(25),
                   .replace_allowed_ips = true,
                   .allowed_ips = {"10.9.3.0/24"}}}}},
      {"gone peer", [](models::Config& c, auto&, auto&) { c.Wireguard.Peers.clear(); },
       {.peers = {{.public_key = kB, .remove = true}}}},
      {"gone peer whose endpoint no longer resolves",
       [](models::Config& c, auto&, auto&) { c.Wireguard.Peers[0].Endpoint = ""; },
       {.peers = {{.public_key = kB, .remove = true}}}},
      {"endpoint roamed, handshake within 70 s: kept",
       [](auto&, models::WgPeerMap& cache, Device& d) {
         cache[kB] = SeenAt("192.0.2.7:4000", 70);
         PeerB(d).Endpoint = "192.0.2.7:4000";
       },
       {}},
      {"endpoint roamed, no handshake for 71 s: configured again",
       [](auto&, models::WgPeerMap& cache, Device& d) {
         cache[kB] = SeenAt("192.0.2.7:4000", 71);
         PeerB(d).Endpoint = "192.0.2.7:4000";
       },
       {.peers = {{.public_key = kB, .endpoint = "10.0.0.2:51820"}}}},
      {"changed endpoint", [](models::Config& c, auto&, auto&) { c.Wireguard.Peers[0].Endpoint = "10.0.0.22:51000"; },
       {.peers = {{.public_key = kB, .endpoint = "10.0.0.22:51000"}}}},
      {"changed keep-alive", [](models::Config& c, auto&, auto&) { c.Wireguard.Peers[0].PersistentKeepalive = "15"; },
       {.peers = {{.public_key = kB, .persistent_keepalive = seconds(15)}}}},
      {"keep-alive 0 leaves the device's (off) unchanged",
       [](models::Config& c, auto&, Device& d) {
         c.Wireguard.Peers[0].PersistentKeepalive = "0";
         PeerB(d).PersistentKeepaliveInterval = 0;
       },
       {}},
      // Replacing every peer made each one anew, so "0" always ended with
      // the keep-alive off: one still running from an older "25" is stopped.
      {"keep-alive 0 on a peer that still sends them",
       [](models::Config& c, auto&, auto&) { c.Wireguard.Peers[0].PersistentKeepalive = "0"; },
       {.peers = {{.public_key = kB, .persistent_keepalive = seconds(0)}}}},
      {"allowed networks reordered on the device: wanted order again",
       [](auto&, auto&, Device& d) { PeerB(d).AllowedIPs = {"10.9.0.0/24", "100.127.130.7/32"}; },
       {.peers = {{.public_key = kB, .replace_allowed_ips = true, .allowed_ips = {"100.127.130.7/32", "10.9.0.0/24"}}}}},
      {"changed allowed networks",
       [](models::Config& c, auto&, auto&) { c.Wireguard.Peers[0].AllowedIPs = "100.127.130.7,10.9.5.0/24"; },
       {.peers = {{.public_key = kB, .replace_allowed_ips = true, .allowed_ips = {"100.127.130.7/32", "10.9.5.0/24"}}}}},
      {"allowed networks all gone",
       [](models::Config& c, auto&, auto&) { c.Wireguard.Peers[0].AllowedIPs = ""; },
       {.peers = {{.public_key = kB, .replace_allowed_ips = true}}}},
      // A network named twice ends where the device puts it: with the last
      // peer naming it, at the place it was named last. A diff that missed
      // this would move it back and forth at every sync.
      {"network named twice and by two peers, device as replacing left it",
       [](models::Config& c, auto&, Device& d) {
         c.Wireguard.Peers[0].AllowedIPs = "10.9.0.0/24,100.127.130.7,10.9.0.0/24,10.9.9.0/24";
         c.Wireguard.Peers.push_back(MakePeer("c", kC, "10.0.0.3:51820", "10.9.9.0/24", "25"));
         PeerB(d).AllowedIPs = {"100.127.130.7/32", "10.9.0.0/24"};
         d.peers.push_back(models::WgPeer{.PublicKey = kC,
                                          .Endpoint = "10.0.0.3:51820",
                                          .PersistentKeepaliveInterval = 25 * kSecond,
                                          .AllowedIPs = {"10.9.9.0/24"}});
       },
       {}},
      {"preshared key set by hand is cleared",
       [](auto&, auto&, Device& d) { PeerB(d).PresharedKey = kPsk; },
       {.peers = {{.public_key = kB, .preshared_key = ""}}}},
      {"a peer with the node's own key is never on the device",
       [](models::Config& c, auto&, auto&) {
         c.Wireguard.Peers.push_back(MakePeer("self", kPublic, "10.0.0.1:51820", "10.9.1.0/24", "25"));
       },
       {}},
      {"other private key on the device", [](auto&, auto&, Device& d) { d.private_key = kOtherPrivate; },
       {.private_key = kPrivate}},
      {"peer on the device that the node never had",
       [](auto&, auto&, Device& d) { d.peers.push_back(models::WgPeer{.PublicKey = kC, .AllowedIPs = {"10.9.3.0/24"}}); },
       {.peers = {{.public_key = kC, .remove = true}}}},
  };
  for (const auto& c : cases) {
    models::Config cfg = BaseConfig();
    models::WgPeerMap cache;
    Device device = ProgrammedDevice();
    c.change(cfg, cache, device);
    auto wanted = BuildDeviceConfig(cfg, cache, kNow, LiteralResolve);
    ASSERT_TRUE(wanted.has_value()) << c.what << ": " << wanted.error().msg;
    EXPECT_EQ(DiffDeviceConfig(*wanted, device), c.want) << c.what;
  }
}

TEST(DiffDeviceConfig, EmptyDeviceGetsEveryPeerWithoutReplacingAll) {
  models::Config cfg = BaseConfig();
  cfg.Wireguard.Peers.push_back(MakePeer("c", kC, "[fd00::3]:51820", "10.9.3.0/24,fd00:3::/64", "0"));
  auto wanted = BuildDeviceConfig(cfg, {}, kNow, LiteralResolve);
  ASSERT_TRUE(wanted.has_value()) << wanted.error().msg;
  DeviceConfig want = *wanted;
  want.replace_peers = false;
  EXPECT_EQ(DiffDeviceConfig(*wanted, Device{.name = "kwg0"}), want);
}

TEST(DiffDeviceConfig, DeviceTextsCompareByMeaning) {
  // Keys, endpoints and networks as a device may write them: the same values.
  const Device device{.private_key = kPrivate,
                      .peers = {models::WgPeer{.PublicKey = kB,
                                               .Endpoint = "[fd00:0::2]:51820",
                                               .AllowedIPs = {"10.9.0.0/24", "fd00:0:0::/64"}}}};
  const DeviceConfig wanted{.private_key = kPrivate,
                            .replace_peers = true,
                            .peers = {PeerConfig{.public_key = kB,
                                                 .endpoint = "[fd00::2]:51820",
                                                 .replace_allowed_ips = true,
                                                 .allowed_ips = {"10.9.0.77/24", "fd00::/64"}}}};
  EXPECT_EQ(DiffDeviceConfig(wanted, device), DeviceConfig{});
}

TEST(DiffDeviceConfig, AnEndpointCannotBeForgottenSoThePeerIsMadeAnew) {
  Device device = ProgrammedDevice();
  DeviceConfig wanted{.private_key = kPrivate,
                      .replace_peers = true,
                      .peers = {PeerConfig{.public_key = kHub,
                                           .endpoint = "10.0.0.9:51820",
                                           .persistent_keepalive = seconds(25),
                                           .replace_allowed_ips = true,
                                           .allowed_ips = {"100.127.128.0/18"}},
                                PeerConfig{.public_key = kB, .replace_allowed_ips = true}}};
  EXPECT_EQ(DiffDeviceConfig(wanted, device),
            (DeviceConfig{.peers = {{.public_key = kB, .remove = true}, {.public_key = kB, .replace_allowed_ips = true}}}));
}

// ---------------------------------------------------------------- through the client

TEST(ProgramDevice, NothingOrTheDifferenceOrEverythingWhenTheDeviceCannotBeRead) {
  testing::TempDir dir;
  auto wanted = BuildDeviceConfig(BaseConfig(), {}, kNow, LiteralResolve);
  ASSERT_TRUE(wanted.has_value());
  // A device holding exactly BaseConfig, as wireguard-go answers "get".
  const std::string as_wanted = fmt::format(
      "private_key={}\nlisten_port=51820\n"
      "public_key={}\nendpoint=10.0.0.9:51820\npersistent_keepalive_interval=25\nallowed_ip=100.127.128.0/18\n"
      "public_key={}\nendpoint=10.0.0.2:51820\npersistent_keepalive_interval=25\nlast_handshake_time_sec=1699999990\n"
      "allowed_ip=100.127.130.7/32\nallowed_ip=10.9.0.0/24\nerrno=0\n\n",
      KeyToHex(*KeyFromBase64(kPrivate)), KeyToHex(*KeyFromBase64(kHub)), KeyToHex(*KeyFromBase64(kB)));
  FakeUapi same(dir.File("kvsame0.sock"), {{"get=1\n\n", as_wanted}, {"set", "errno=0\n\n"}});
  FakeUapi unreadable(dir.File("kvbad0.sock"), {{"get=1\n\n", "errno=-5\n\n"}, {"set", "errno=0\n\n"}});
  auto client = Client::Open({.uapi_dir = dir.path().string()});
  ASSERT_TRUE(client.has_value());

  ASSERT_TRUE(ProgramDevice(*client, "kvsame0", *wanted).has_value());
  EXPECT_EQ(same.Requests(), std::vector<std::string>{"get=1\n\n"}) << "nothing to send";

  DeviceConfig moved = *wanted;
  moved.peers[1].endpoint = "10.0.0.22:51820";
  ASSERT_TRUE(ProgramDevice(*client, "kvsame0", moved).has_value());
  ASSERT_EQ(same.Requests().size(), 3u);
  EXPECT_EQ(same.Requests()[2], fmt::format("set=1\npublic_key={}\nendpoint=10.0.0.22:51820\n\n",
                                            KeyToHex(*KeyFromBase64(kB))));

  ASSERT_TRUE(ProgramDevice(*client, "kvbad0", *wanted).has_value());
  ASSERT_EQ(unreadable.Requests().size(), 2u);
  EXPECT_EQ(unreadable.Requests()[1], uapi::EncodeSet(*wanted).value());
  EXPECT_NE(unreadable.Requests()[1].find("replace_peers=true\n"), std::string::npos);
}

}  // namespace
}  // namespace kv::wireguard
