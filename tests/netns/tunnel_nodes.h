// Two tunnel nodes, each in its own network and mount namespace, joined by
// a veth pair, with their configurations written and the helpers that drive
// and read their tunnels: shared by the tunnel's namespace tests.
#pragma once

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/models.h"
#include "support/build_paths.h"
#include "support/node.h"

namespace kv::testing {

inline const std::string kTunnelDriver = std::string(KV_BINARY_DIR) + "/tests/netns/tunnel_driver";
inline const std::string kTunnelHubKey = "Z8F7dLQGqDhEI65gIQ9FSk8enR5CpTm0E9fdUHY8+lA=";

struct NodeKeys {
  models::KeyPair keys = models::GenerateKeyPair();
  std::string mesh_ip, underlay_ip;
};

inline models::Peer PeerOf(const std::string& name, const std::string& key, const std::string& endpoint,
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

inline models::Config ConfigFor(const std::string& name, const NodeKeys& self,
                                const std::vector<models::Peer>& peers) {
  models::Config cfg = models::NewConfigWithGUID("00000000-0000-4000-8000-0000000000" + name);
  cfg.NodeName = name;
  cfg.Wireguard.PrivateKey = self.keys.private_key;
  cfg.Wireguard.PublicKey = self.keys.public_key;
  cfg.Wireguard.SecureIP = self.mesh_ip;
  cfg.Wireguard.ListenPort = "51820";
  // A hub that never answers: it is programmed, but nothing reaches it.
  cfg.Wireguard.Servers = {PeerOf("hub", kTunnelHubKey, "10.77.0.9:51820", "100.127.128.0/18", "")};
  cfg.Wireguard.Peers = peers;
  return cfg;
}

// `wg show kwg0 dump`: the device line, then one line per peer by key.
struct Dump {
  std::vector<std::string> device;
  std::map<std::string, std::vector<std::string>> peers;
};

inline Dump ReadDump(const TestNode& node) {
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

inline std::vector<std::string> RouteDestinations(const TestNode& node) {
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

inline bool PingAcross(const TestNode& node, const std::string& address) {
  // The first packets wait for the handshake; give it a few rounds.
  for (int round = 0; round < 5; ++round)
    if (node.Exec({"ping", "-c", "2", "-i", "0.2", "-W", "2", address}, {.timeout = std::chrono::seconds(15)}))
      return true;
  return false;
}

// Node a has peers b, one without keep-alive (which the device cannot take)
// and a quiet one with keep-alive "0"; node b has peer a.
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
    ASSERT_TRUE(WriteConfig(a_, cfg_a_));
    ASSERT_TRUE(WriteConfig(b_, cfg_b_));
  }

  static bool WriteConfig(const TestNode& node, const models::Config& cfg) {
    return node.Write("/etc/kalvesta/config.json", models::ToJSON(cfg, models::Indent::TwoBlanks));
  }

  util::Result<util::RunOutput> Drive(const TestNode& node, const std::string& command) {
    return node.Exec({kTunnelDriver, command}, {.timeout = std::chrono::seconds(60)});
  }

  NetNs ns_a_{"tuna"}, ns_b_{"tunb"};
  TestNode a_{ns_a_}, b_{ns_b_};
  NodeKeys ka_, kb_;
  models::KeyPair dark_ = models::GenerateKeyPair(), quiet_ = models::GenerateKeyPair();
  models::Config cfg_a_, cfg_b_;
};

}  // namespace kv::testing
