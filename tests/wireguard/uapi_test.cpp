// The UAPI text protocol: the exact text of a set request, a get answer
// captured from wireguard-go (checked against what `wg show dump` printed for
// the same device), errno answers and malformed answers; then the client
// against a fake UAPI socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "wireguard/control_codec.h"
#include "wireguard/fake_uapi.h"
#include "wireguard/wireguard.h"

namespace kv::wireguard {
namespace {

using std::chrono::seconds;
using testing::ReadText;

// The captured device, as `wg show kvcapwg0 dump` printed it.
constexpr const char* kPrivate = "CMaHMsqeNh1cpqDpDiP80O+PFu0E6gXWh6mspOeb73I=";
constexpr const char* kPublic = "DSFQs0VHxQMXpPTvcq1t5cCLHb1dMrYYjlJHN2l7agw=";
constexpr const char* kPeerA = "nm8RXRqtSOtmUdcGgCqp0/3EwpXtaQ0i2jOupJ8YBjc=";
constexpr const char* kPskA = "aWMu91jE6pXSAsQnWYQVKK7MJ7/Y18TfIhmwfTXzsZs=";
constexpr const char* kPeerB = "lHwPKx3wxledRcoNtk50oAPqPZg8DIXZr8Ct5plrxiY=";
// The same keys as wireguard-go wrote them in hex.
constexpr const char* kPrivateHex = "08c68732ca9e361d5ca6a0e90e23fcd0ef8f16ed04ea05d687a9aca4e79bef72";
constexpr const char* kPeerAHex = "9e6f115d1aad48eb6651d706802aa9d3fdc4c295ed690d22da33aea49f180637";
constexpr const char* kPskAHex = "69632ef758c4ea95d202c42759841528aecc27bfd8d7c4df2219b07d35f3b19b";
constexpr const char* kPeerBHex = "947c0f2b1df0c6579d45ca0db64e74a003ea3d983c0c85d9afc0ade6996bc626";

std::string CapturedReply() { return ReadText(std::string(KV_TEST_DATA) + "/wireguard/get_reply.txt"); }

Device CapturedDevice(const std::string& name) {
  return Device{
      .name = name,
      .private_key = kPrivate,
      .public_key = kPublic,
      .listen_port = 51820,
      .fwmark = 0x1234,
      .peers = {models::WgPeer{.PublicKey = kPeerA,
                               .PresharedKey = kPskA,
                               .Endpoint = "192.0.2.10:51821",
                               .PersistentKeepaliveInterval = 25'000'000'000,
                               .AllowedIPs = {"10.99.0.2/32", "fd00:99::2/128"},
                               .ProtocolVersion = 1},
                models::WgPeer{.PublicKey = kPeerB,
                               .Endpoint = "[2001:db8::5]:51822",
                               .AllowedIPs = {"10.99.0.3/32"},
                               .ProtocolVersion = 1}},
  };
}

DeviceConfig FullConfig() {
  return DeviceConfig{
      .private_key = kPrivate,
      .listen_port = 51820,
      .fwmark = 0x1234,
      .replace_peers = true,
      .peers = {PeerConfig{.public_key = kPeerA,
                           .update_only = true,
                           .preshared_key = kPskA,
                           .endpoint = "[2001:db8::5]:51822",
                           .persistent_keepalive = seconds(25),
                           .replace_allowed_ips = true,
                           .allowed_ips = {"10.99.0.2/32", "fd00:99::2", "10.99.1.0/24"}},
                // Everything but the key is ignored for a peer being removed.
                PeerConfig{.public_key = kPeerB, .remove = true, .endpoint = "192.0.2.1:1", .allowed_ips = {"10.1.1.1/32"}}},
  };
}

TEST(UapiEncodeTest, SetRequestIsExactText) {
  auto text = uapi::EncodeSet(FullConfig());
  ASSERT_TRUE(text.has_value()) << text.error().msg;
  EXPECT_EQ(*text, fmt::format("set=1\n"
                               "private_key={}\n"
                               "listen_port=51820\n"
                               "fwmark=4660\n"
                               "replace_peers=true\n"
                               "public_key={}\n"
                               "update_only=true\n"
                               "preshared_key={}\n"
                               "endpoint=[2001:db8::5]:51822\n"
                               "persistent_keepalive_interval=25\n"
                               "replace_allowed_ips=true\n"
                               "allowed_ip=10.99.0.2/32\n"
                               "allowed_ip=fd00:99::2/128\n"
                               "allowed_ip=10.99.1.0/24\n"
                               "public_key={}\n"
                               "remove=true\n"
                               "\n",
                               kPrivateHex, kPeerAHex, kPskAHex, kPeerBHex));
}

TEST(UapiEncodeTest, UnsetFieldsAreLeftOutAndEmptyKeysClear) {
  EXPECT_EQ(uapi::EncodeSet(DeviceConfig{.listen_port = 0}).value(), "set=1\nlisten_port=0\n\n");
  const std::string zeros(64, '0');
  EXPECT_EQ(uapi::EncodeSet(DeviceConfig{.private_key = "",
                                         .peers = {{.public_key = kPeerA, .preshared_key = ""}}})
                .value(),
            fmt::format("set=1\nprivate_key={}\npublic_key={}\npreshared_key={}\n\n", zeros, kPeerAHex, zeros));
}

// Both transports check the configuration the same way before sending.
TEST(ConfigCheckTest, BadTextsAreRefusedByBothEncoders) {
  struct Case {
    const char* what;
    DeviceConfig cfg;
  };
  const std::vector<Case> cases = {
      {"private key not Base64", {.private_key = "not a key"}},
      {"private key one byte short", {.private_key = "CMaHMsqeNh1cpqDpDiP80O+PFu0E6gXWh6mspOeb7w=="}},
      {"key with trailing text", {.private_key = std::string(kPrivate) + "x"}},
      {"listen port negative", {.listen_port = -1}},
      {"listen port too big", {.listen_port = 65536}},
      {"peer public key hex", {.peers = {{.public_key = kPeerAHex}}}},
      {"preshared key bad", {.peers = {{.public_key = kPeerA, .preshared_key = "abc"}}}},
      {"endpoint without port", {.peers = {{.public_key = kPeerA, .endpoint = "192.0.2.1"}}}},
      {"endpoint port too big", {.peers = {{.public_key = kPeerA, .endpoint = "192.0.2.1:65536"}}}},
      {"endpoint host name", {.peers = {{.public_key = kPeerA, .endpoint = "example.org:51820"}}}},
      {"ipv6 endpoint without brackets", {.peers = {{.public_key = kPeerA, .endpoint = "2001:db8::1:51820"}}}},
      {"keep-alive too long", {.peers = {{.public_key = kPeerA, .persistent_keepalive = seconds(65536)}}}},
      {"allowed ip prefix too long", {.peers = {{.public_key = kPeerA, .allowed_ips = {"10.0.0.0/33"}}}}},
      {"allowed ip garbage", {.peers = {{.public_key = kPeerA, .allowed_ips = {"10.0.0/8"}}}}},
      {"allowed ip empty prefix", {.peers = {{.public_key = kPeerA, .allowed_ips = {"fd00::/"}}}}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(uapi::EncodeSet(c.cfg).has_value()) << c.what;
    EXPECT_FALSE(genl::EncodeSetDevice(0x20, 1, "wg0", c.cfg).has_value()) << c.what;
  }
}

TEST(UapiDecodeTest, CapturedGetAnswerMatchesWgDump) {
  auto dev = uapi::DecodeGet(CapturedReply(), "kvcapwg0");
  ASSERT_TRUE(dev.has_value()) << dev.error().msg;
  EXPECT_EQ(*dev, CapturedDevice("kvcapwg0"));
}

TEST(UapiDecodeTest, HandshakeTimeAndCounters) {
  auto dev = uapi::DecodeGet(fmt::format("public_key={}\nlast_handshake_time_sec=1723537145\n"
                                         "last_handshake_time_nsec=500000000\nrx_bytes=1234\ntx_bytes=5678\n"
                                         "some_future_key=1\nerrno=0\n\n",
                                         kPeerAHex),
                             "wg0");
  ASSERT_TRUE(dev.has_value()) << dev.error().msg;
  ASSERT_EQ(dev->peers.size(), 1u);
  EXPECT_EQ(dev->peers[0].LastHandshakeTime, util::Time::FromUnix(1723537145, 500000000));
  EXPECT_EQ(dev->peers[0].ReceiveBytes, 1234);
  EXPECT_EQ(dev->peers[0].TransmitBytes, 5678);
  EXPECT_TRUE(dev->private_key.empty());
}

TEST(UapiDecodeTest, ErrnoAnswersAreErrors) {
  // wireguard-go answers a refused set with a negative errno.
  auto refused = uapi::DecodeSet("errno=-22\n\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().msg.find("errno 22"), std::string::npos) << refused.error().msg;
  EXPECT_FALSE(uapi::DecodeSet("errno=2\n\n").has_value());
  EXPECT_FALSE(uapi::DecodeGet("listen_port=1\nerrno=-5\n\n", "wg0").has_value());
  EXPECT_TRUE(uapi::DecodeSet("errno=0\n\n").has_value());
}

TEST(UapiDecodeTest, MalformedAnswersAreErrors) {
  const std::string pub = fmt::format("public_key={}\n", kPeerAHex);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"garbage", "\x01\xff garbage"},
      {"blank line only", "\n\n"},
      {"missing errno", "listen_port=1\n\n"},
      {"line without =", "listen_port\nerrno=0\n\n"},
      {"text after errno", "errno=0\nlisten_port=1\n\n"},
      {"errno not a number", "errno=x\n\n"},
      {"bad hex key", "private_key=zz\nerrno=0\n\n"},
      {"short hex key", "private_key=0011\nerrno=0\n\n"},
      {"port out of range", "listen_port=65536\nerrno=0\n\n"},
      {"negative fwmark", "fwmark=-1\nerrno=0\n\n"},
      {"peer line before a peer", "endpoint=192.0.2.1:1\nerrno=0\n\n"},
      {"bad endpoint", pub + "endpoint=nowhere\nerrno=0\n\n"},
      {"bad allowed ip", pub + "allowed_ip=10.0.0.1/99\nerrno=0\n\n"},
      {"counter not a number", pub + "rx_bytes=12a\nerrno=0\n\n"},
      {"nanoseconds out of range", pub + "last_handshake_time_nsec=1000000000\nerrno=0\n\n"},
      {"huge line", "x=" + std::string(uapi::kMaxLine, 'a') + "\nerrno=0\n\n"},
  };
  for (const auto& [what, reply] : cases) EXPECT_FALSE(uapi::DecodeGet(reply, "wg0").has_value()) << what;
}

TEST(UapiDecodeTest, EveryTruncationOfARealAnswerIsAnError) {
  const std::string reply = CapturedReply();
  for (size_t n = 0; n < reply.size(); ++n)
    EXPECT_FALSE(uapi::DecodeGet(std::string_view(reply).substr(0, n), "wg0").has_value()) << "cut at " << n;
}

// ---------------------------------------------------------------- client over a fake UAPI socket

// A socket left behind by a daemon that ended: nobody listens on it.
bool LeaveStaleSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{.sun_family = AF_UNIX};
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

TEST(ClientUapiTest, ReadsAndConfiguresThroughTheSocket) {
  testing::TempDir dir;
  FakeUapi fake(dir.File("kvfake0.sock"), {{"get=1\n\n", CapturedReply()}, {"set", "errno=0\n\n"}});
  auto client = Client::Open({.uapi_dir = dir.path().string()});
  ASSERT_TRUE(client.has_value());

  auto dev = client->Device("kvfake0");
  ASSERT_TRUE(dev.has_value()) << dev.error().msg;
  EXPECT_EQ(*dev, CapturedDevice("kvfake0"));

  ASSERT_TRUE(client->ConfigureDevice("kvfake0", FullConfig()).has_value());
  ASSERT_EQ(fake.Requests().size(), 2u);
  EXPECT_EQ(fake.Requests()[1], uapi::EncodeSet(FullConfig()).value());
}

TEST(ClientUapiTest, RefusedSetAndStaleSocketsAreErrorsNamingTheDevice) {
  testing::TempDir dir;
  FakeUapi fake(dir.File("kvfake1.sock"), {{"get=1\n\n", CapturedReply()}, {"set", "errno=-22\n\n"}});
  ASSERT_TRUE(LeaveStaleSocket(dir.File("kvstale0.sock")));
  testing::WriteText(dir.File("notasocket.sock"), "");
  auto client = Client::Open({.uapi_dir = dir.path().string()});
  ASSERT_TRUE(client.has_value());

  auto refused = client->ConfigureDevice("kvfake1", DeviceConfig{.listen_port = 1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().msg.starts_with("wireguard: device kvfake1: ")) << refused.error().msg;

  auto stale = client->Device("kvstale0");
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().msg.starts_with("wireguard: device kvstale0: ")) << stale.error().msg;

  // Listing skips the stale socket and files that are no sockets.
  auto all = client->Devices();
  ASSERT_TRUE(all.has_value()) << all.error().msg;
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].name, "kvfake1");

  for (const char* bad : {"", "../x", "a/b", "name-longer-than-15"})
    EXPECT_FALSE(client->Device(bad).has_value()) << bad;
}

TEST(ClientUapiTest, DeviceAnswersWithAnEmptySetAndNeverFetchesThePeers) {
  testing::TempDir dir;
  FakeUapi answering(dir.File("kvup0.sock"), {{"get=1\n\n", CapturedReply()}, {"set", "errno=0\n\n"}});
  FakeUapi refusing(dir.File("kvbad0.sock"), {{"get=1\n\n", CapturedReply()}, {"set", "errno=-5\n\n"}});
  ASSERT_TRUE(LeaveStaleSocket(dir.File("kvstale1.sock")));
  auto client = Client::Open({.uapi_dir = dir.path().string()});
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE(client->DeviceAnswers("kvup0"));
  EXPECT_EQ(answering.Requests(), std::vector<std::string>{"set=1\n\n"});
  EXPECT_FALSE(client->DeviceAnswers("kvbad0"));
  EXPECT_FALSE(client->DeviceAnswers("kvstale1"));
  EXPECT_FALSE(client->DeviceAnswers("../kvup0"));
}

}  // namespace
}  // namespace kv::wireguard
