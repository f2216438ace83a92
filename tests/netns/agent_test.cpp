// Whole agents: a central namespace with the fake central server and a LAN
// bridge, two nodes on that LAN each running `kalvesta run` as a process of
// its own. Login, sync, the mesh, logout, refusal and the agent's life.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/common.h"
#include "config/config.h"
#include "mesh.h"
#include "support/desktop_session.h"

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
  EXPECT_EQ(logout->out, "Logged out\n");
  EXPECT_TRUE(Poll([&] { return !a_.TunnelUp(); }, 10s));
  EXPECT_FALSE(a_.Stored().Authenticated);

  // A refused download takes the other node's tunnel down at a following sync.
  ASSERT_TRUE(b_.TunnelUp());
  ASSERT_EQ(SetCentralMode("config", "refuse"), 200);
  EXPECT_TRUE(Poll([&] { return !b_.TunnelUp(); }, 20s)) << Log("b.log");
  EXPECT_FALSE(b_.Stored().Authenticated);
}

TEST_F(Mesh, AgentLifeSignalsStaleSocketAndSecondAgent) {
  WriteConfig(a_, "alpha");
  a_.agent = StartAgent(a_, "a.log");
  ASSERT_TRUE(Poll([&] { return AgentAnswers(a_); }, 20s)) << Log("a.log");
  EXPECT_EQ(a_.node.Exec({"stat", "-c", "%a", config::AgentSocket()})->out, "666\n");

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
  EXPECT_NE(a_.node.ExecUnchecked({"test", "-e", config::AgentSocket()})->exit_code, 0);
  EXPECT_FALSE(a_.TunnelUp());
  EXPECT_NE(Log("a.log").find("kalvesta is stopped."), std::string::npos);

  // Without an agent, "sync" runs the sync in the command itself.
  auto sync = Command(a_, {"sync"});
  ASSERT_TRUE(sync.has_value());
  EXPECT_EQ(sync->exit_code, 1);
  EXPECT_NE(sync->err.find("sync: no tunnel - waiting\n"), std::string::npos) << sync->out << sync->err;

  // A killed agent leaves its socket; the next start serves a fresh one.
  a_.agent = StartAgent(a_, "a2.log");
  ASSERT_TRUE(Poll([&] { return AgentAnswers(a_); }, 20s)) << Log("a2.log");
  ::kill(a_.agent, SIGKILL);
  TestNode::WaitExit(a_.agent, 5s);
  ASSERT_EQ(a_.node.ExecUnchecked({"test", "-S", config::AgentSocket()})->exit_code, 0);
  a_.agent = StartAgent(a_, "a3.log");
  EXPECT_TRUE(Poll([&] { return AgentAnswers(a_); }, 20s)) << Log("a3.log");
}


// Whatever a local user leaves at the old socket path in /tmp, and whatever
// a socket folder once left open to others holds, the agent starts and
// serves its own socket in a folder only root writes, and leaves the user's
// things in /tmp as they are.
TEST_F(Mesh, NoLocalUserKeepsTheAgentFromItsSocket) {
  WriteConfig(a_, "alpha");
  const std::string old_path = "/tmp/kalvesta-agent.sock";
  const std::string socket = config::AgentSocket();
  struct Case {
    const char* name;
    std::string as_root;    // shell lines run first, as root
    std::string as_nobody;  // then these, as nobody
    std::string listen_at;  // then nobody's silent listener here, when set
  };
  const Case cases[] = {
      {"nobody listens at the old path", "", "", old_path},
      {"nobody's file at the old path", "", "echo x > " + old_path, ""},
      {"nobody's folder at the old path", "", "mkdir " + old_path, ""},
      {"socket folder open to all, nobody listens in it", "chmod 0777 /run/kalvesta", "", socket},
      {"socket folder of nobody's, a folder in the socket's place", "chown nobody:nogroup /run/kalvesta",
       "mkdir " + socket + " && touch " + socket + "/x", ""},
      {"socket folder that nobody's group writes, a link in the socket's place",
       "chgrp nogroup /run/kalvesta && chmod 0775 /run/kalvesta", "ln -s /etc/kalvesta/config.json " + socket, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.as_root.empty()) {
      ASSERT_TRUE(a_.node.Exec({"sh", "-c", c.as_root}).has_value());
    }
    if (!c.as_nobody.empty()) {
      std::vector<std::string> argv = kAsNobody;
      argv.insert(argv.end(), {"sh", "-c", c.as_nobody});
      ASSERT_TRUE(a_.node.Exec(argv).has_value());
    }
    const pid_t listener = c.listen_at.empty() ? -1 : ListenAsNobody(a_, c.listen_at);
    const std::string left_in_tmp = a_.node.ExecUnchecked({"stat", "-c", "%F %U", old_path})->out;

    a_.agent = StartAgent(a_, "a.log");
    EXPECT_TRUE(Poll([&] { return AgentAnswers(a_); }, 20s)) << Log("a.log");
    auto status = CommandAsNobody(a_, {"status", "--json"});
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->out.find("\"agent\": \"Running\""), std::string::npos) << status->out << status->err;
    EXPECT_EQ(a_.node.Exec({"stat", "-c", "%a %U %G", "/run/kalvesta"})->out, "755 root root\n");
    EXPECT_EQ(a_.node.ExecUnchecked({"stat", "-c", "%F %a %U", socket})->out, "socket 666 root\n");
    EXPECT_EQ(a_.node.ExecUnchecked({"stat", "-c", "%F %U", old_path})->out, left_in_tmp);
    EXPECT_TRUE(a_.node.Exec({"test", "-s", "/etc/kalvesta/config.json"}).has_value());

    ::kill(a_.agent, SIGKILL);
    TestNode::WaitExit(a_.agent, 5s);
    a_.agent = -1;
    if (listener > 0) {
      ::kill(listener, SIGKILL);
      TestNode::WaitExit(listener, 5s);
    }
    ASSERT_TRUE(a_.node.Exec({"sh", "-c",
                              "rm -rf " + old_path + " && find /run/kalvesta -mindepth 1 -delete && "
                              "chown root:root /run/kalvesta && chmod 0755 /run/kalvesta"})
                    .has_value());
  }
}

// A logged-in user's desktop socket may be held by a program that listens
// and never answers: no change waits for its notice, one after the other,
// and the syncs go on.
TEST_F(Mesh, ASilentDesktopSocketHoldsUpNoChange) {
  if (!a_.node.Exec(MakeLoginFoldersCommand())) GTEST_SKIP() << "this machine has no /run/user to mount over";
  WriteConfig(a_, "alpha");
  a_.agent = StartAgent(a_, "a.log");
  ASSERT_TRUE(Poll([&] { return AgentAnswers(a_); }, 20s)) << Log("a.log");
  const auto syncs = [&] {
    const std::string log = Log("a.log");
    size_t count = 0;
    for (size_t at = log.find("sync - complete"); at != std::string::npos; at = log.find("sync - complete", at + 1))
      ++count;
    return count;
  };
  const std::vector<std::vector<std::string>> changes{
      {"login", "ann", "pw-ann"}, {"autostart", "no"}, {"autostart", "yes"}, {"logout"}, {"login", "ann", "pw-ann"}};
  for (const char* mode : {"accept", "hold"}) {
    SCOPED_TRACE(mode);
    const pid_t listener = ListenAsNobody(a_, NobodysLoginSocket(), mode);
    ASSERT_GT(listener, 0);
    for (const auto& words : changes) {
      std::vector<std::string> argv = Env();
      argv.push_back(agent_program_);
      argv.insert(argv.end(), words.begin(), words.end());
      const auto start = std::chrono::steady_clock::now();
      auto done = a_.node.ExecUnchecked(argv, {.timeout = 10s});
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_TRUE(done.has_value()) << words[0] << ": " << done.error().msg;
      EXPECT_EQ(done->exit_code, 0) << words[0] << ": " << done->err;
      ASSERT_LT(took, 2s) << words[0];
    }
    // Logged in again: each sync ends with a notice, and the next still comes.
    const size_t before = syncs();
    EXPECT_TRUE(Poll([&] { return syncs() >= before + 2; }, 15s)) << Log("a.log");
    ::kill(listener, SIGKILL);
    TestNode::WaitExit(listener, 5s);
    ASSERT_TRUE(a_.node.Exec({"rm", "-f", NobodysLoginSocket()}).has_value());
  }
}

// The device's preshared keys stay in the agent: every local user may read
// the peer statistics and the state, and none of their replies carries one,
// neither the first nor one sent again from the agent's kept bytes.
TEST_F(Mesh, NoReplyCarriesAPresharedKey) {
  common::RegisterTypes();
  WriteConfig(a_, "alpha");
  a_.agent = StartAgent(a_, "a.log");
  ASSERT_TRUE(Poll([&] { return AgentAnswers(a_); }, 20s)) << Log("a.log");
  ASSERT_TRUE(Command(a_, {"login", "ann", "pw-ann"}).has_value());
  ASSERT_TRUE(Poll([&] { return a_.TunnelUp(); }, 10s)) << Log("a.log");

  auto keys = a_.node.Exec({"sh", "-c", "umask 077; wg genpsk > /tmp/psk && wg genkey | wg pubkey && cat /tmp/psk"});
  ASSERT_TRUE(keys.has_value());
  const std::string public_key = keys->out.substr(0, keys->out.find('\n'));
  const std::string psk = util::TrimSpace(keys->out.substr(public_key.size() + 1));
  ASSERT_EQ(psk.size(), 44u);
  const auto reply_to = [&](const std::string& method) {
    std::vector<std::string> argv = kAsNobody;
    argv.insert(argv.end(), {kRawCall, method});
    auto out = a_.node.Exec(argv);
    EXPECT_TRUE(out.has_value()) << method << ": " << (out ? "" : out.error().msg);
    return out ? out->out : std::string();
  };
  // The syncs may drop a peer they do not know: it is set again until the
  // statistics, refreshed every second, hold it.
  ASSERT_TRUE(Poll(
      [&] {
        (void)a_.node.Exec({"wg", "set", "kwg0", "peer", public_key, "preshared-key", "/tmp/psk", "allowed-ips",
                            "10.99.0.9/32"});
        return reply_to("Daemon.GetWgPeersMap").find(public_key) != std::string::npos;
      },
      15s));
  for (const char* method : {"Daemon.GetWgPeersMap", "Daemon.GetAgentState", "Daemon.GetAgentState"}) {
    const std::string payload = reply_to(method);
    auto reply = common::DecodePayload(payload);
    ASSERT_TRUE(reply.has_value()) << method << ": " << reply.error().msg;
    EXPECT_EQ(reply->header.error, "") << method;
    EXPECT_NE(payload.find(public_key), std::string::npos) << method;
    EXPECT_EQ(payload.find(psk), std::string::npos) << method;
  }
}

}  // namespace
}  // namespace kv::testing
