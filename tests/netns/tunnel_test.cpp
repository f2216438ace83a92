// Two nodes, each in its own network and mount namespace, joined by a veth
// pair: the tunnel is started by a separate process in each, then checked
// with ping across kwg0, Debian's `wg show` and `ip route`.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/models.h"
#include "tunnel_nodes.h"

namespace kv::testing {
namespace {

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
  const auto& hub = dump.peers.at(kTunnelHubKey);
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
  ASSERT_TRUE(WriteConfig(a_, cfg_a_));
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
