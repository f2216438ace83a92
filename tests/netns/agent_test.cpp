// Whole agents: a central namespace with the fake central server and a LAN
// bridge, two nodes on that LAN each running `kalvesta run` as a process of
// its own. Login, sync, the mesh, logout, refusal and the agent's life.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mesh.h"
#include "support/http_client.h"

namespace kv::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(Mesh, LoginSyncPingLogoutAndRefusal) {
  ASSERT_NO_FATAL_FAILURE(StartBothAgents());

  for (auto* n : {&a_, &b_}) {
    auto login = Command(*n, {"login", "ANN", "pw-ann"});
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->out, "ann is authenticated\n") << login->err;
  }
  // Within a few sync intervals each node holds the other as a local peer.
  auto meshed = [&](const AgentNode& self, const AgentNode& other) {
    const models::Config cfg = self.Stored();
    return cfg.Wireguard.Peers.size() == 1 && cfg.Wireguard.Peers[0].IsLocal &&
           cfg.Wireguard.Peers[0].Endpoint == other.ip + ":51820";
  };
  ASSERT_TRUE(Poll([&] { return meshed(a_, b_) && meshed(b_, a_); }, 30s)) << Log("a.log") << Log("b.log");
  const models::Config cfg_a = a_.Stored();
  EXPECT_EQ(cfg_a.Username, "ann");
  EXPECT_TRUE(cfg_a.Authenticated);
  EXPECT_EQ(cfg_a.Wireguard.Peers[0].Name, "beta");
  EXPECT_TRUE(cfg_a.Wireguard.Peers[0].IsContact);
  const std::string b_mesh = b_.Stored().Wireguard.SecureIP;
  ASSERT_FALSE(b_mesh.empty());
  bool pinged = false;
  for (int i = 0; i < 10 && !pinged; ++i)
    pinged = a_.node.Exec({"ping", "-c", "1", "-W", "2", b_mesh}, {.timeout = 10s}).has_value();
  EXPECT_TRUE(pinged) << "no ping across kwg0 to " << b_mesh;

  // The small commands talk to the running agent.
  EXPECT_EQ(Command(a_, {"tunnel"})->out, "Tunnel status: Running\n");
  EXPECT_EQ(Command(a_, {"autostart", "NO"})->out, "Autostart : Disabled\n");
  EXPECT_FALSE(a_.Stored().AutoStart);
  auto bad = Command(a_, {"autostart", "maybe"});
  EXPECT_EQ(bad->exit_code, 2);
  EXPECT_NE(bad->err.find("'autostart' invalid parameter"), std::string::npos);
  auto level = Command(a_, {"loglevel", "WARN"});
  EXPECT_EQ(level->out, "Log level is 'warning'\n");
  EXPECT_EQ(a_.Stored().LogLevel, "warn");

  // Logout takes the tunnel down at once.
  auto logout = Command(a_, {"logout"});
  ASSERT_TRUE(logout.has_value());
  EXPECT_EQ(logout->out, "Device is NOT authenticated\n");
  EXPECT_TRUE(Poll([&] { return !a_.TunnelUp(); }, 10s));
  EXPECT_FALSE(a_.Stored().Authenticated);

  // A refused download takes the other node's tunnel down at a following sync.
  ASSERT_TRUE(b_.TunnelUp());
  long status = 0;
  central_ns_.Within([&] {
    status = Fetch({.method = "POST", .url = central_->ControlUrl() + "/fake/mode",
                    .body = R"({"mode":{"config":"refuse"}})"})
                 .status;
  });
  ASSERT_EQ(status, 200);
  EXPECT_TRUE(Poll([&] { return !b_.TunnelUp(); }, 20s)) << Log("b.log");
  EXPECT_FALSE(b_.Stored().Authenticated);
}

TEST_F(Mesh, AgentLifeSignalsStaleSocketAndSecondAgent) {
  WriteConfig(a_, "alpha");
  a_.agent = StartAgent(a_, "a.log");
  ASSERT_TRUE(Poll([&] { return AgentAnswers(a_); }, 20s)) << Log("a.log");
  EXPECT_EQ(a_.node.Exec({"stat", "-c", "%a", "/tmp/kalvesta-agent.sock"})->out, "666\n");

  // A second agent in the same node ends with status 1 and leaves the first alone.
  const pid_t second = StartAgent(a_, "second.log");
  EXPECT_EQ(TestNode::WaitExit(second, 20s), 1) << Log("second.log");
  EXPECT_TRUE(AgentAnswers(a_));

  // SIGTERM: socket gone, tunnel down, status 0.
  ASSERT_TRUE(Command(a_, {"login", "ann", "pw-ann"}).has_value());
  ASSERT_TRUE(Poll([&] { return a_.TunnelUp(); }, 10s)) << Log("a.log");
  ::kill(a_.agent, SIGTERM);
  EXPECT_EQ(TestNode::WaitExit(a_.agent, 20s), 0) << Log("a.log");
  a_.agent = -1;
  EXPECT_NE(a_.node.ExecUnchecked({"test", "-e", "/tmp/kalvesta-agent.sock"})->exit_code, 0);
  EXPECT_FALSE(a_.TunnelUp());
  EXPECT_NE(Log("a.log").find("kalvesta is stopped."), std::string::npos);

  // Without an agent, "sync" runs the sync in the command itself.
  auto sync = Command(a_, {"sync"});
  ASSERT_TRUE(sync.has_value());
  EXPECT_NE(sync->err.find("sync - no tunnel - waiting"), std::string::npos) << sync->out << sync->err;

  // A killed agent leaves its socket; the next start serves a fresh one.
  a_.agent = StartAgent(a_, "a2.log");
  ASSERT_TRUE(Poll([&] { return AgentAnswers(a_); }, 20s)) << Log("a2.log");
  ::kill(a_.agent, SIGKILL);
  TestNode::WaitExit(a_.agent, 5s);
  ASSERT_EQ(a_.node.ExecUnchecked({"test", "-S", "/tmp/kalvesta-agent.sock"})->exit_code, 0);
  a_.agent = StartAgent(a_, "a3.log");
  EXPECT_TRUE(Poll([&] { return AgentAnswers(a_); }, 20s)) << Log("a3.log");
}

}  // namespace
}  // namespace kv::testing
