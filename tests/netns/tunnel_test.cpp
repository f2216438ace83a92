// Two nodes, each in its own network and mount namespace, joined by a veth
// pair: the tunnel is started by a separate process in each, then checked
// with ping across kwg0, Debian's `wg show` and `ip route`.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/models.h"
#include "support/node.h"

namespace kv::testing {
namespace {

const std::string kDriver = std::string(KV_BINARY_DIR) + "/tests/netns/tunnel_driver";
const std::string kHubKey = "Z8F7dLQGqDhEI65gIQ9FSk8enR5CpTm0E9fdUHY8+lA=";

struct NodeKeys {
  models::KeyPair keys = models::GenerateKeyPair();
  std::string mesh_ip, underlay_ip;
};

models::Peer PeerOf(const std::string& name, const std::string& key, const std::string& endpoint,
                    const std::string& allowed, const std::string& keepalive) {
  models::Peer p;
  p.Name = name;
  p.PublicKey = key;
  p.Endpoint = endpoint;
  p.AllowedIPs = allowed;
  p.PersistentKeepalive = keepalive;
  p.IsAlive = true;
  return p;
}

models::Config ConfigFor(const std::string& name, const NodeKeys& self, const std::vector<models::Peer>& peers) {
  models::Config cfg = models::NewConfigWithGUID("00000000-0000-4000-8000-0000000000" + name);
  cfg.NodeName = name;
  cfg.Wireguard.PrivateKey = self.keys.private_key;
  cfg.Wireguard.PublicKey = self.keys.public_key;
  cfg.Wireguard.SecureIP = self.mesh_ip;
  cfg.Wireguard.ListenPort = "51820";
  // A hub that never answers: it is programmed, but nothing reaches it.
  cfg.Wireguard.Servers = {PeerOf("hub", kHubKey, "10.77.0.9:51820", "100.127.128.0/18", "")};
  cfg.Wireguard.Peers = peers;
  return cfg;
}

// `wg show kwg0 dump`: the device line, then one line per peer by key.
struct Dump {
  std::vector<std::string> device;
  std::map<std::string, std::vector<std::string>> peers;
};

Dump ReadDump(const TestNode& node) {
  Dump dump;
  auto out = node.Exec({"wg", "show", "kwg0", "dump"});
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().msg);
  if (!out) return dump;
  std::istringstream lines(out->out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, '\t');) cells.push_back(cell);
    if (dump.device.empty()) dump.device = cells;
    else if (!cells.empty()) dump.peers[cells[0]] = cells;
  }
  return dump;
}

std::vector<std::string> RouteDestinations(const TestNode& node) {
  std::vector<std::string> routes;
  auto out = node.Exec({"ip", "-4", "route", "show", "dev", "kwg0"});
  if (!out) return routes;
  std::istringstream lines(out->out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first;
    if (words >> first) routes.push_back(first);
  }
  std::ranges::sort(routes);
  return routes;
}

bool PingAcross(const TestNode& node, const std::string& address) {
  // The first packets wait for the handshake; give it a few rounds.
  for (int round = 0; round < 5; ++round)
    if (node.Exec({"ping", "-c", "2", "-i", "0.2", "-W", "2", address}, {.timeout = std::chrono::seconds(15)}))
      return true;
  return false;
}

class TwoNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_NETNS();
    ASSERT_TRUE(ns_a_.ok() && ns_b_.ok());
    ASSERT_TRUE(LinkNamespaces(ns_a_, "10.77.0.1/24", ns_b_, "10.77.0.2/24"));
    ASSERT_TRUE(a_.ok() && b_.ok());
    ka_.mesh_ip = "100.127.0.1";
    kb_.mesh_ip = "100.127.0.2";
    cfg_a_ = ConfigFor("a", ka_,
                       {PeerOf("b", kb_.keys.public_key, "10.77.0.2:51820", "100.127.0.2/32,0.0.0.0/0,10.9.0.0/24",
                               "25"),
                        PeerOf("no-keepalive", dark_.public_key, "10.77.0.3:51820", "10.9.1.0/24", ""),
                        PeerOf("quiet", quiet_.public_key, "10.77.0.4:51820", "100.127.0.4", "0")});
    cfg_b_ = ConfigFor("b", kb_, {PeerOf("a", ka_.keys.public_key, "10.77.0.1:51820", "100.127.0.1/32", "25")});
    ASSERT_TRUE(a_.Write("/etc/kalvesta/config.json", models::ToJSON(cfg_a_, models::Indent::TwoBlanks)));
    ASSERT_TRUE(b_.Write("/etc/kalvesta/config.json", models::ToJSON(cfg_b_, models::Indent::TwoBlanks)));
  }

  util::Result<util::RunOutput> Drive(const TestNode& node, const std::string& command) {
    return node.Exec({kDriver, command}, {.timeout = std::chrono::seconds(60)});
  }

  NetNs ns_a_{"tuna"}, ns_b_{"tunb"};
  TestNode a_{ns_a_}, b_{ns_b_};
  NodeKeys ka_, kb_;
  models::KeyPair dark_ = models::GenerateKeyPair(), quiet_ = models::GenerateKeyPair();
  models::Config cfg_a_, cfg_b_;
};

TEST_F(TwoNodes, StartMeshesStopRemoves) {
  // A probe interface left by a crash does not spoil the probe.
  ASSERT_TRUE(a_.Exec({"ip", "link", "add", "test", "type", "veth", "peer", "name", "testpeer"}).has_value());
  auto impl = Drive(a_, "implementation");
  ASSERT_TRUE(impl.has_value()) << impl.error().msg;
  EXPECT_EQ(impl->out, "wireguard-go\n");
  EXPECT_NE(a_.ExecUnchecked({"ip", "link", "show", "test"})->exit_code, 0) << "probe interface left behind";

  for (const TestNode* node : {&a_, &b_}) {
    auto started = Drive(*node, "start");
    ASSERT_TRUE(started.has_value()) << started.error().msg;
    EXPECT_TRUE(started->out.ends_with("tunnel Running\n")) << started->out << started->err;
  }
  EXPECT_TRUE(PingAcross(a_, "100.127.0.2"));
  EXPECT_TRUE(PingAcross(b_, "100.127.0.1"));

  // An independent reader sees what the configuration asks for.
  const Dump dump = ReadDump(a_);
  ASSERT_EQ(dump.device.size(), 4u);
  EXPECT_EQ(dump.device[0], ka_.keys.private_key);
  EXPECT_EQ(dump.device[1], ka_.keys.public_key);
  EXPECT_EQ(dump.device[2], "51820");
  EXPECT_EQ(dump.device[3], "off");
  ASSERT_EQ(dump.peers.size(), 3u) << "hub, b and quiet; the peer without keep-alive is left out";
  // Columns: key, preshared, endpoint, allowed ips, handshake, rx, tx, keep-alive.
  const auto& hub = dump.peers.at(kHubKey);
  EXPECT_EQ(hub[2], "10.77.0.9:51820");
  EXPECT_EQ(hub[3], "100.127.128.0/18");
  EXPECT_EQ(hub[7], "25");
  const auto& b = dump.peers.at(kb_.keys.public_key);
  EXPECT_EQ(b[1], "(none)");
  EXPECT_EQ(b[2], "10.77.0.2:51820");
  EXPECT_EQ(b[3], "100.127.0.2/32,0.0.0.0/0,10.9.0.0/24");
  EXPECT_EQ(b[7], "25");
  EXPECT_NE(b[4], "0") << "no handshake with b";
  const auto& quiet = dump.peers.at(quiet_.public_key);
  EXPECT_EQ(quiet[3], "100.127.0.4/32");
  EXPECT_EQ(quiet[7], "off");
  EXPECT_EQ(dump.peers.count(dark_.public_key), 0u);

  // Routes: every configured destination but the default one, also of a
  // peer the device could not take this time.
  EXPECT_EQ(RouteDestinations(a_), (std::vector<std::string>{"10.9.0.0/24", "10.9.1.0/24", "100.127.0.2",
                                                             "100.127.0.4", "100.127.128.0/18"}));

  // The stub file is the owner's only.
  auto mode = a_.Exec({"stat", "-c", "%a", "/etc/kalvesta/kwg0.conf"});
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(mode->out, "600\n");
  EXPECT_NE(a_.Read("/etc/kalvesta/kwg0.conf").find("PrivateKey = " + ka_.keys.private_key + "\n"),
            std::string::npos);

  // Stop: the interface goes, the peers are no longer alive.
  auto stopped = Drive(a_, "stop");
  ASSERT_TRUE(stopped.has_value()) << stopped.error().msg;
  EXPECT_EQ(stopped->out, "tunnel Stopped\n");
  EXPECT_NE(a_.ExecUnchecked({"ip", "link", "show", "kwg0"})->exit_code, 0);
  models::Config after;
  ASSERT_TRUE(models::DecodeOver(after, a_.Read("/etc/kalvesta/config.json")).has_value());
  ASSERT_EQ(after.Wireguard.Peers.size(), 3u);
  for (const auto& peer : after.Wireguard.Peers) EXPECT_FALSE(peer.IsAlive) << peer.Name;
  EXPECT_EQ(after.Wireguard.PrivateKey, ka_.keys.private_key);

  // Stopping again changes nothing and says so once.
  auto again = Drive(a_, "stop");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->out, "tunnel Unknown\n");
  EXPECT_EQ(Drive(a_, "state")->out, "Stopped\n");
}

TEST_F(TwoNodes, RestartKeepsTheInterfaceAndRoutesConverge) {
  ASSERT_TRUE(Drive(a_, "start").has_value());
  auto second = Drive(a_, "start");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->out, "Skipping default route\ntunnel Running\n");
  EXPECT_NE(second->err.find("WireGuard Tunnel Service is Running "), std::string::npos) << second->err;
  EXPECT_EQ(second->err.find("Interface kwg0 added"), std::string::npos) << "created twice";

  // A stale route goes, a default route through the tunnel stays.
  ASSERT_TRUE(a_.Exec({"ip", "route", "add", "10.55.0.0/24", "dev", "kwg0"}).has_value());
  ASSERT_TRUE(a_.Exec({"ip", "route", "add", "default", "dev", "kwg0"}).has_value());
  auto routes = Drive(a_, "routes");
  ASSERT_TRUE(routes.has_value());
  EXPECT_EQ(routes->out, "Skipping default route\n");
  EXPECT_EQ(RouteDestinations(a_),
            (std::vector<std::string>{"10.9.0.0/24", "10.9.1.0/24", "100.127.0.2", "100.127.0.4", "100.127.128.0/18",
                                      "default"}));

  // The port follows the configuration; a missing port lets the kernel choose.
  cfg_a_.Wireguard.ListenPort = "";
  ASSERT_TRUE(a_.Write("/etc/kalvesta/config.json", models::ToJSON(cfg_a_, models::Indent::TwoBlanks)));
  ASSERT_TRUE(Drive(a_, "start").has_value());
  const Dump dump = ReadDump(a_);
  ASSERT_EQ(dump.device.size(), 4u);
  EXPECT_NE(dump.device[2], "51820");
  EXPECT_NE(dump.device[2], "0");
  EXPECT_NE(a_.Read("/etc/kalvesta/kwg0.conf").find("ListenPort = 51820\n"), std::string::npos);

  // The LAN address is the one the default route leaves from.
  ASSERT_TRUE(a_.Exec({"ip", "route", "del", "default", "dev", "kwg0"}).has_value());
  ASSERT_TRUE(a_.Exec({"ip", "route", "add", "default", "via", "10.77.0.254"}).has_value());
  auto local = Drive(a_, "local-endpoint");
  ASSERT_TRUE(local.has_value()) << local.error().msg;
  EXPECT_EQ(local->out, "10.77.0.1:" + dump.device[2] + "\n");
}

}  // namespace
}  // namespace kv::testing
