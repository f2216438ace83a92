// The device request built from a configuration, the stub file, and the
// pure rules of the interface and routes.
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "models/models.h"
#include "support/temp_dir.h"
#include "wireguard/peers.h"
#include "wireguard/wireguard.h"

namespace kv::wireguard {
namespace {

using std::chrono::seconds;

const std::string kPeerKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
const std::string kOtherKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string kServerKey = "Z8F7dLQGqDhEI65gIQ9FSk8enR5CpTm0E9fdUHY8+lA=";

models::Config BaseConfig() {
  models::Config cfg;
  cfg.NodeName = "node-a";
  cfg.Wireguard.PrivateKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  cfg.Wireguard.PublicKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
  cfg.Wireguard.SecureIP = "100.127.0.1";
  cfg.Wireguard.ListenPort = "51820";
  return cfg;
}

// Literal addresses resolve to themselves; "unresolvable" hosts fail.
util::Result<std::string> FakeResolve(const std::string& host_port) {
  if (host_port.starts_with("unresolvable")) return util::Fail("lookup unresolvable: no such host");
  return host_port;
}

const util::Time kNow = util::Time::FromUnix(1'700'000'000);

models::WgPeer Seen(std::string endpoint, util::Time handshake) {
  models::WgPeer p;
  p.PublicKey = kPeerKey;
  p.Endpoint = std::move(endpoint);
  p.LastHandshakeTime = handshake;
  return p;
}

TEST(BuildDeviceConfig, ServersFirstWithFixedKeepaliveThenPeersInOrder) {
  models::Config cfg = BaseConfig();
  cfg.Wireguard.Servers = {MakePeer("hub-without-endpoint", kOtherKey, "", "100.127.128.0/18"),
                           MakePeer("hub", kServerKey, "10.0.0.9:51820", "100.127.128.0/18", "7")};
  cfg.Wireguard.Peers = {MakePeer("b", kPeerKey, "10.0.0.2:51820", "100.127.130.7"),
                         MakePeer("no-endpoint", kOtherKey, "", "100.127.130.8")};
  auto device = BuildDeviceConfig(cfg, {}, kNow, FakeResolve);
  ASSERT_TRUE(device.has_value()) << device.error().msg;
  EXPECT_EQ(device->private_key, cfg.Wireguard.PrivateKey);
  EXPECT_TRUE(device->replace_peers);
  EXPECT_FALSE(device->listen_port.has_value());
  ASSERT_EQ(device->peers.size(), 2u);
  const PeerConfig& hub = device->peers[0];
  EXPECT_EQ(hub.public_key, kServerKey);
  EXPECT_EQ(hub.endpoint, "10.0.0.9:51820");
  EXPECT_EQ(hub.persistent_keepalive, seconds(25));
  EXPECT_EQ(hub.allowed_ips, std::vector<std::string>{"100.127.128.0/18"});
  const PeerConfig& peer = device->peers[1];
  EXPECT_EQ(peer.public_key, kPeerKey);
  EXPECT_EQ(peer.allowed_ips, std::vector<std::string>{"100.127.130.7/32"});
  EXPECT_TRUE(peer.replace_allowed_ips);
  EXPECT_FALSE(peer.remove || peer.update_only || peer.preshared_key.has_value());
}

TEST(BuildDeviceConfig, OnlyServerWithoutEndpointGivesNoPeers) {
  models::Config cfg = BaseConfig();
  cfg.Wireguard.Servers = {MakePeer("hub", kServerKey, "", "100.127.128.0/18")};
  auto device = BuildDeviceConfig(cfg, {}, kNow, FakeResolve);
  ASSERT_TRUE(device.has_value());
  EXPECT_TRUE(device->peers.empty());
}

TEST(BuildDeviceConfig, EndpointFollowsRecentHandshakesOnly) {
  const util::Time zero;
  struct Case {
    std::string what;
    std::optional<models::WgPeer> cached;
    std::string want;
  } cases[] = {
      {"never seen", std::nullopt, "10.0.0.2:51820"},
      {"zero handshake", Seen("192.0.2.7:4000", zero), "10.0.0.2:51820"},
      {"70 s ago", Seen("192.0.2.7:4000", util::Time::FromUnix(kNow.unix_sec - 70)), "192.0.2.7:4000"},
      {"71 s ago", Seen("192.0.2.7:4000", util::Time::FromUnix(kNow.unix_sec - 71)), "10.0.0.2:51820"},
      {"recent but no endpoint", Seen("", util::Time::FromUnix(kNow.unix_sec - 5)), "10.0.0.2:51820"},
  };
  for (const auto& c : cases) {
    models::Config cfg = BaseConfig();
    cfg.Wireguard.Peers = {MakePeer("b", kPeerKey, "10.0.0.2:51820", "100.127.130.7")};
    models::WgPeerMap cache;
    if (c.cached) cache[kPeerKey] = *c.cached;
    auto device = BuildDeviceConfig(cfg, cache, kNow, FakeResolve);
    ASSERT_TRUE(device.has_value()) << c.what;
    ASSERT_EQ(device->peers.size(), 1u) << c.what;
    EXPECT_EQ(device->peers[0].endpoint, c.want) << c.what;
  }
}

TEST(BuildDeviceConfig, BadKeysStopTheWholeUpdate) {
  struct Case {
    std::string what;
    std::function<void(models::Config&)> spoil;
    std::string error_start;
  } cases[] = {
      {"private key", [](models::Config& c) { c.Wireguard.PrivateKey = "not a key"; }, "error parsing private key: "},
      {"empty private key", [](models::Config& c) { c.Wireguard.PrivateKey = ""; }, "error parsing private key: "},
      {"server key", [](models::Config& c) { c.Wireguard.Servers[0].PublicKey = "short="; },
       "error parsing public key: "},
      // A peer without an endpoint is still checked first.
      {"peer key without endpoint",
       [](models::Config& c) { c.Wireguard.Peers.push_back(MakePeer("bad", "AAAA", "", "10.1.0.1")); },
       "error parsing public key: "},
  };
  for (const auto& c : cases) {
    models::Config cfg = BaseConfig();
    cfg.Wireguard.Servers = {MakePeer("hub", kServerKey, "10.0.0.9:51820", "100.127.128.0/18")};
    cfg.Wireguard.Peers = {MakePeer("b", kPeerKey, "10.0.0.2:51820", "100.127.130.7")};
    c.spoil(cfg);
    auto device = BuildDeviceConfig(cfg, {}, kNow, FakeResolve);
    ASSERT_FALSE(device.has_value()) << c.what;
    EXPECT_TRUE(device.error().msg.starts_with(c.error_start)) << c.what << ": " << device.error().msg;
  }
}

TEST(BuildDeviceConfig, PeersThatCannotBeProgrammedAreLeftOut) {
  models::Config cfg = BaseConfig();
  cfg.Wireguard.Servers = {MakePeer("hub", kServerKey, "unresolvable.hub:51820", "100.127.128.0/18")};
  cfg.Wireguard.Peers = {
      MakePeer("lost", kPeerKey, "unresolvable.example:51820", "10.1.0.1"),
      MakePeer("no-keepalive", kPeerKey, "10.0.0.3:51820", "10.1.0.2", ""),
      MakePeer("bad-keepalive", kPeerKey, "10.0.0.4:51820", "10.1.0.3", "soon"),
      MakePeer("keepalive-off", kOtherKey, "10.0.0.5:51820", "", " 0 "),
  };
  auto device = BuildDeviceConfig(cfg, {}, kNow, FakeResolve);
  ASSERT_TRUE(device.has_value()) << device.error().msg;
  ASSERT_EQ(device->peers.size(), 1u);
  EXPECT_EQ(device->peers[0].public_key, kOtherKey);
  EXPECT_FALSE(device->peers[0].persistent_keepalive.has_value());  // the device's own stays
  EXPECT_TRUE(device->peers[0].allowed_ips.empty());
}

TEST(ParseKeepalive, WholeSecondsOrNothing) {
  struct Case {
    std::string text;
    bool ok;
    std::optional<seconds> want;
  } cases[] = {
      {"25", true, seconds(25)}, {" 25\t", true, seconds(25)}, {"0", true, std::nullopt},
      {"1.5", true, seconds(1)}, {"65535", true, seconds(65535)},
      {"", false, {}},           {"25s", false, {}},           {"abc", false, {}},
      {"-5", false, {}},         {"65536", false, {}},         {"1e9", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseKeepalive(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << "\"" << c.text << "\"";
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << "\"" << c.text << "\"";
    }
  }
}

TEST(ResolveUDPAddr, LiteralsAndLocalNames) {
  EXPECT_EQ(ResolveUDPAddr("10.1.2.3:51820").value_or("?"), "10.1.2.3:51820");
  EXPECT_EQ(ResolveUDPAddr("[fd00::1]:5").value_or("?"), "[fd00::1]:5");
  // A name only where the hosts file answers it: the test asks no DNS server.
  if (testing::ReadText("/etc/hosts").find("localhost") != std::string::npos)
    EXPECT_EQ(ResolveUDPAddr("localhost:51820").value_or("?"), "127.0.0.1:51820");
  EXPECT_FALSE(ResolveUDPAddr("10.1.2.3").has_value());
  EXPECT_FALSE(ResolveUDPAddr("10.1.2.3:notaport").has_value());
}

TEST(StubFile, TwelveLinesFromTheConfiguration) {
  ::unsetenv("KALVESTA_HUB_HOST");
  ::unsetenv("KALVESTA_HUB_KEY");
  const models::Config cfg = BaseConfig();
  EXPECT_EQ(WGConfigStubText(cfg),
            "[Interface]  # node-a\n"
            "#Address = 100.127.0.1/32\n"
            "#PublicKey = HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\n"
            "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
            "ListenPort = 51820\n"
            "\n"
            "[Peer]  # Server: hub.kalvesta.net\n"
            "PublicKey = Z8F7dLQGqDhEI65gIQ9FSk8enR5CpTm0E9fdUHY8+lA=\n"
            "AllowedIPs = 100.127.128.0/18\n"
            "Endpoint = hub.kalvesta.net:51820\n"
            "PersistentKeepalive = 25\n"
            "\n");
}

TEST(StubFile, MadeUpAddressAndDefaultPortWhenUnset) {
  ::setenv("KALVESTA_HUB_HOST", "hub.test", 1);
  models::Config cfg = BaseConfig();
  cfg.Wireguard.SecureIP = "";
  cfg.Wireguard.ListenPort = "";
  const std::regex address(R"(#Address = 169\.254\.(\d+)\.(\d+)/32\n)");
  for (int i = 0; i < 50; ++i) {
    const std::string text = WGConfigStubText(cfg);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, address)) << text;
    for (int part : {1, 2}) {
      const int n = std::stoi(m[part].str());
      EXPECT_TRUE(n >= 1 && n <= 254) << n;
    }
    EXPECT_NE(text.find("ListenPort = 51820\n"), std::string::npos);
    EXPECT_NE(text.find("Endpoint = hub.test:51820\n"), std::string::npos);
  }
  ::unsetenv("KALVESTA_HUB_HOST");
}

TEST(StubFile, WrittenOwnerOnlyEvenOverAWiderFile) {
  testing::TempDir dir;
  const std::string path = dir.File("kwg0.conf");
  testing::WriteText(path, std::string(5000, 'x'));
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteWGConfigStub(BaseConfig(), path).has_value());
  EXPECT_EQ(testing::Mode(path), 0600u);
  EXPECT_EQ(testing::ReadText(path), WGConfigStubText(BaseConfig()));
  EXPECT_FALSE(WriteWGConfigStub(BaseConfig(), dir.File("missing/kwg0.conf")).has_value());
}

TEST(InterfaceShownAs, SecondPieceWithoutColonsIsTheName) {
  struct Case {
    std::string output, name;
    bool want;
  } cases[] = {
      {"5: kwg0: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420 qdisc fq_codel state UNKNOWN", "kwg0", true},
      {"5: kwg0: <POINTOPOINT> mtu 1420", "kwg", false},  // a prefix is another interface
      {"Device \"kwg0\" does not exist.\n", "kwg0", false},
      {"", "kwg0", false},
      {"kwg0", "kwg0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InterfaceShownAs(c.output, c.name), c.want) << c.output;
}

TEST(WgInterfaceAvailable, NoIpCommandMeansNo) {
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  const bool available = WgInterfaceAvailable("lo");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(available);
  EXPECT_TRUE(WgInterfaceAvailable("lo"));
}

TEST(AllAllowedIPs, FirstServerWholeThenEveryPeerPiece) {
  models::Config cfg = BaseConfig();
  EXPECT_TRUE(AllAllowedIPs(cfg).empty());
  cfg.Wireguard.Peers = {MakePeer("b", kPeerKey, "", "100.127.0.2/32,10.9.0.0/24"),
                         MakePeer("c", kOtherKey, "", "0.0.0.0/0")};
  EXPECT_TRUE(AllAllowedIPs(cfg).empty());  // no hub server yet
  cfg.Wireguard.Servers = {MakePeer("hub", kServerKey, "", "100.127.128.0/18,100.127.192.0/18"),
                           MakePeer("hub2", kServerKey, "", "10.200.0.0/16")};
  EXPECT_EQ(AllAllowedIPs(cfg), (std::vector<std::string>{"100.127.128.0/18,100.127.192.0/18", "100.127.0.2/32",
                                                           "10.9.0.0/24", "0.0.0.0/0"}));
}

}  // namespace
}  // namespace kv::wireguard
