// The command line's outcomes against real agents, as root, as a user who
// may only read (nobody) and as a member of the group kalvesta who may
// change the agent's state but not read its configuration file: every
// failure ends with status 1 and one line that says what failed and what to
// do, and every screen shows the agent's state.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mesh.h"
#include "support/build_paths.h"

namespace kv::testing {
namespace {

using namespace std::chrono_literals;

const std::string kNotRunning =
    "the agent is not running: start it with `sudo kalvesta run` or `sudo kalvesta install`\n";
const std::string kDenied = "permission denied: add your user to the group kalvesta\n";
const std::string kFakeSudoDir = std::string(KV_BINARY_DIR) + "/tests/fakes/sudo/bin";

enum class As { Root, Nobody, Member };

struct Row {
  As who;
  std::vector<std::string> words;
  std::string err;  // all of standard error: one line, or none
  std::vector<std::string> env = {};
};

class CommandOutcomes : public Mesh {
 protected:
  // The program in the node as the given user, with more VAR=value first.
  util::RunOutput Run(const AgentNode& n, As who, const std::vector<std::string>& words,
                      const std::vector<std::string>& env = {}, const std::string& stdin_text = "") {
    std::vector<std::string> argv = Env();
    argv.insert(argv.end(), env.begin(), env.end());
    if (who == As::Nobody)
      argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    if (who == As::Member)
      argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--groups=" + group_id_});
    argv.push_back(agent_program_);
    argv.insert(argv.end(), words.begin(), words.end());
    auto run = n.node.ExecUnchecked(argv, {.timeout = 30s, .stdin_text = stdin_text});
    EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().msg);
    return run ? *run : util::RunOutput{-1, "", ""};
  }
  // A private /etc in the node with the group kalvesta, as "install" makes
  // it; before the agent starts, so that it knows the group.
  void MakeAgentGroup(AgentNode& n) {
    ASSERT_TRUE(n.node.Exec({"sh", "-c",
                             "cp -a /etc /tmp/etc-copy && mount --bind /tmp/etc-copy /etc && groupadd -f kalvesta"})
                    .has_value());
    auto entry = n.node.Exec({"getent", "group", "kalvesta"});
    ASSERT_TRUE(entry.has_value());
    const std::string line = util::TrimSpace(entry->out);
    const std::vector<std::string_view> fields = util::Split(line, ':');
    ASSERT_GE(fields.size(), 3u);
    group_id_ = std::string(fields[2]);
  }
  // The node's configuration as root's alone, as the agent keeps it.
  void WriteRootsConfig(AgentNode& n, const std::string& name, const std::string& server = "") {
    WriteConfig(n, name);
    if (!server.empty()) {
      models::Config cfg = n.Stored();
      cfg.ConfigServer = server;
      ASSERT_TRUE(n.node.Write("/etc/kalvesta/config.json", models::ToJSON(cfg, models::Indent::TwoBlanks)));
    }
    ASSERT_TRUE(n.node.Exec({"chmod", "600", "/etc/kalvesta/config.json"}).has_value());
  }
  void LogIn(AgentNode& n) {
    const util::RunOutput login = Run(n, As::Root, {"login", "ann", "pw-ann"});
    ASSERT_EQ(login.out, "ann is authenticated\n") << login.err;
    ASSERT_TRUE(Poll([&] { return n.TunnelUp(); }, 10s)) << Log("a.log");
  }
  nlohmann::json StatusJSON(const AgentNode& n, const std::vector<std::string>& words) {
    const util::RunOutput got = Run(n, As::Member, words);
    EXPECT_EQ(got.exit_code, 0) << got.err;
    nlohmann::json j = nlohmann::json::parse(got.out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << got.out;
    return j.is_object() ? j : nlohmann::json::object();
  }

  void ExpectFailures(const AgentNode& n, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      const std::string typed = fmt::format("{} (as {})", fmt::join(row.words, " "), static_cast<int>(row.who));
      const util::RunOutput got = Run(n, row.who, row.words, row.env);
      EXPECT_EQ(got.exit_code, 1) << typed << "\n" << got.out << got.err;
      EXPECT_EQ(got.err, row.err) << typed;
    }
  }

  std::string group_id_;
};

TEST_F(CommandOutcomes, FailuresEndWithStatusOneAndOneLine) {
  // No agent in node b yet.
  WriteRootsConfig(b_, "beta", "https://" + std::string(kCentralIP) + ":1");
  ExpectFailures(b_,
                 {{As::Root, {"tunnel", "stop"}, kNotRunning},
                  {As::Root, {"autostart", "yes"}, kNotRunning},
                  {As::Root, {"login", "ann", "pw-ann"}, kNotRunning},
                  {As::Root, {"logout"}, kNotRunning},
                  {As::Root, {"loglevel"}, kNotRunning},
                  {As::Root, {"relays", "set", "none"}, kNotRunning},
                  {As::Root, {"relay", "enable"}, kNotRunning},
                  {As::Nobody, {"tunnel", "start"}, kNotRunning}});

  // Node b's agent asks a central server that refuses the connection: the
  // whole reason reaches the user.
  b_.agent = StartAgent(b_, "b.log");
  ASSERT_TRUE(Poll([&] { return AgentAnswers(b_); }, 20s)) << Log("b.log");
  const std::string server = fmt::format("https://{}:1", kCentralIP);
  ExpectFailures(b_,
                 {{As::Root,
                   {"login", "ann", "pw-ann"},
                   fmt::format("login failed: failed to contact server {}: Post \"{}/api/client/login\": connect to "
                               "{}:1: connection refused\n",
                               server, server, kCentralIP)}});

  // Node a's agent runs, logged in.
  WriteRootsConfig(a_, "alpha");
  a_.agent = StartAgent(a_, "a.log");
  ASSERT_TRUE(Poll([&] { return AgentAnswers(a_); }, 20s)) << Log("a.log");
  ASSERT_NO_FATAL_FAILURE(LogIn(a_));
  const std::vector<std::string> failing_sudo{"PATH=" + kFakeSudoDir + ":/usr/bin:/bin",
                                              "KALVESTA_FAKE_SUDO_LOG=/no-such-folder/sudo.log"};
  ExpectFailures(a_,
                 {{As::Nobody, {"tunnel", "stop"}, kDenied},
                  {As::Nobody, {"tunnel", "start"}, kDenied},
                  {As::Nobody, {"autostart", "no"}, kDenied},
                  {As::Nobody, {"logout"}, kDenied},
                  {As::Nobody, {"login", "ann", "pw-ann"}, kDenied},
                  {As::Nobody, {"relays", "set", "none"}, kDenied},
                  {As::Nobody, {"relays", "enable"}, kDenied},
                  // sudo speaks for itself when it refuses; here it only fails.
                  {As::Nobody, {"wg"}, "", failing_sudo},
                  {As::Nobody, {"wg"}, "cannot run sudo: no such file or directory: run the command as root\n",
                   {"PATH=/no-such-folder"}},
                  {As::Root, {"relay", "set", "beta.acme.kv", "10.0.0.0/33"},
                   "relay set: 10.0.0.0/33 is not a valid destination\n"},
                  {As::Root, {"relay", "set", "nosuch.acme.kv", "10.1.0.0/24"},
                   "relay set: nosuch.acme.kv is not a relay host of this mesh\n"},
                  {As::Root, {"login", "ann", "wrong"}, "login failed: invalid username or password\n"}});
  EXPECT_TRUE(a_.TunnelUp()) << "nothing the user nobody asked for happened";
  EXPECT_TRUE(a_.Stored().Wireguard.Relays.empty());
}

TEST_F(CommandOutcomes, AMemberOfTheGroupSeesTheAgentsState) {
  ASSERT_NO_FATAL_FAILURE(MakeAgentGroup(a_));
  WriteRootsConfig(a_, "alpha");
  a_.agent = StartAgent(a_, "a.log");
  ASSERT_TRUE(Poll([&] { return AgentAnswers(a_); }, 20s)) << Log("a.log");
  // The agent answers before its start-up has run autostart (which is on)
  // and then its first sync: wait for that sync, or a late autostart could
  // restart the tunnel stopped below.
  ASSERT_TRUE(Poll([&] { return Log("a.log").find("sync - ") != std::string::npos; }, 10s)) << Log("a.log");
  ASSERT_NO_FATAL_FAILURE(LogIn(a_));
  EXPECT_EQ(Run(a_, As::Member, {"settings"}).exit_code, 1) << "the member may not read the file";

  EXPECT_EQ(Run(a_, As::Member, {"tunnel"}).out, "Tunnel status: Running\n");
  const std::string about = Run(a_, As::Member, {"about"}).out;
  EXPECT_NE(about.find("       Username: ann\n"), std::string::npos) << about;
  EXPECT_NE(about.find("         Tunnel: Running\n"), std::string::npos) << about;
  const std::string status = Run(a_, As::Member, {"status"}).out;
  EXPECT_NE(status.find("Account: ann\n"), std::string::npos) << status;
  EXPECT_NE(status.find("Tunnels: Running"), std::string::npos) << status;

  // Changes show their new value at once. Autostart ends off, so the
  // login's own autostart, should it run late, starts nothing after the stop.
  for (const auto& [word, shown, stored] : {std::tuple{"no", "Disabled", false}, std::tuple{"yes", "Enabled", true},
                                            std::tuple{"no", "Disabled", false}}) {
    const util::RunOutput set = Run(a_, As::Member, {"autostart", word});
    EXPECT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(set.out, fmt::format("Autostart : {}\n", shown));
    EXPECT_EQ(Run(a_, As::Member, {"autostart"}).out, fmt::format("Autostart : {}\n", shown));
    EXPECT_EQ(a_.Stored().AutoStart, stored);
  }
  // A change says what it came to.
  const util::RunOutput stop = Run(a_, As::Member, {"tunnel", "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "Tunnel status: Stopped\n");
  EXPECT_TRUE(Poll([&] { return !a_.TunnelUp(); }, 10s));
  EXPECT_EQ(Run(a_, As::Member, {"tunnel"}).out, "Tunnel status: Stopped\n");
  const util::RunOutput start = Run(a_, As::Member, {"tunnel", "start"});
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out, "Tunnel status: Running\n");
  EXPECT_TRUE(Poll([&] { return a_.TunnelUp(); }, 10s));

  // The last sync's end and outcome, wherever "--json" stands.
  ASSERT_TRUE(Poll([&] { return StatusJSON(a_, {"status", "--json"})["last_sync"]["ok"] == true; }, 20s))
      << Log("a.log");
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"status", "alpha", "--json"}, {"--json", "status"}, {"--json"}}) {
    const nlohmann::json j = StatusJSON(a_, words);
    ASSERT_TRUE(j.is_object()) << fmt::format("{}", fmt::join(words, " "));
    EXPECT_EQ(j["account"], "ann");
    EXPECT_TRUE(j["last_sync"]["time"].is_string());
    EXPECT_TRUE(util::Time::ParseRFC3339(j["last_sync"]["time"].get<std::string>()).has_value());
    EXPECT_TRUE(j["last_sync"]["error"].is_null());
  }
  ASSERT_EQ(SetCentralMode("config", "status500"), 200);
  nlohmann::json failed;
  ASSERT_TRUE(Poll(
      [&] {
        failed = StatusJSON(a_, {"status", "--json"})["last_sync"];
        return failed["ok"] == false;
      },
      20s))
      << Log("a.log");
  EXPECT_EQ(failed["error"], fmt::format("server {} returned status code 500", central_->BaseUrl()));
  // The internet word is the agent's, tested with the service's settings,
  // even where this shell's probe answers nothing.
  const std::vector<std::string> dead_probe{"KALVESTA_INTERNET_PROBES=http://127.0.0.1:9/"};
  const std::string screen = Run(a_, As::Member, {}, dead_probe).out;
  EXPECT_NE(screen.find(fmt::format(" ago, failed: server {} returned status code 500\n\n", central_->BaseUrl())),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Internet: Online       \n   Last sync: "), std::string::npos) << screen;
  EXPECT_EQ(screen.find("*** Internet connection lost"), std::string::npos) << screen;
  const nlohmann::json j = nlohmann::json::parse(Run(a_, As::Member, {"status", "--json"}, dead_probe).out, nullptr, false);
  EXPECT_EQ(j.value("internet", ""), "Online") << j.dump();
  EXPECT_NE(Run(a_, As::Member, {"about"}, dead_probe).out.find("       Internet: Connected\n"), std::string::npos);

  // Colour only for a terminal.
  const util::RunOutput blocks = Run(a_, As::Root, {"wg1"});
  EXPECT_NE(blocks.out.find("self: kwg0\n"), std::string::npos) << blocks.out << blocks.err;
  EXPECT_NE(blocks.out.find(fmt::format("  private ip: {}\n", a_.Stored().Wireguard.SecureIP)), std::string::npos)
      << blocks.out;
  EXPECT_EQ(blocks.out.find('\33'), std::string::npos) << blocks.out;

  // Logging out says so; a script pipes the password to log in again.
  const util::RunOutput logout = Run(a_, As::Member, {"logout"});
  EXPECT_EQ(logout.exit_code, 0) << logout.err;
  EXPECT_EQ(logout.out, "Logged out\n");
  const util::RunOutput login = Run(a_, As::Member, {"login", "ann"}, {}, "pw-ann\n");
  EXPECT_EQ(login.exit_code, 0) << login.err;
  EXPECT_EQ(login.out, "ann is authenticated\n");
  EXPECT_TRUE(a_.Stored().Authenticated);
}

}  // namespace
}  // namespace kv::testing
