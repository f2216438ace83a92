// The command line as a user types it: the real program in a test node (its
// own /etc/kalvesta, /var/log/kalvesta, /run/kalvesta, /tmp and unit folder), as root and as
// the unprivileged user nobody, with fake sudo and systemctl first in PATH.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "support/agents.h"
#include "support/build_paths.h"
#include "support/node.h"
#include "support/temp_dir.h"

namespace kv::testing {
namespace {

// The words of the command line are the same on both kinds of node: the
// Client program says them, and the EdgeNode program only where it differs.
const std::string kProgram = kClientAgent;
const std::string kFakePath = std::string(KV_BINARY_DIR) + "/tests/fakes/sudo/bin:" + KV_BINARY_DIR +
                              "/tests/fakes/systemctl/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kSudoLog = "/tmp/sudo-calls.log";

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_NETNS();
    KV_REQUIRE_AGENT(kProgram);
    ASSERT_TRUE(node_.ok());
    ASSERT_TRUE(node_.Exec({"mkdir", "-p", "/tmp/systemd"}).has_value());
    // Nothing answers the internet test: the screens say so at once.
    ASSERT_TRUE(node_.Exec({"ip", "link", "set", "lo", "up"}).has_value());
  }

  // The program with its arguments; as nobody when asked. Nothing on stdin.
  util::RunOutput Kv(std::vector<std::string> words, bool as_nobody = false,
                     std::vector<std::string> extra_env = {}, const std::string& program = kProgram) {
    std::vector<std::string> argv{"env", "PATH=" + kFakePath, "KALVESTA_FAKE_SYSTEMD_DIR=/tmp/systemd",
                                  std::string("KALVESTA_FAKE_SUDO_LOG=") + kSudoLog,
                                  "KALVESTA_INTERNET_PROBES=http://127.0.0.1:9/"};
    argv.insert(argv.end(), extra_env.begin(), extra_env.end());
    if (as_nobody) argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    argv.push_back(program);
    argv.insert(argv.end(), words.begin(), words.end());
    auto run = node_.ExecUnchecked(argv, {.timeout = std::chrono::seconds(20), .stdin_text = ""});
    EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().msg);
    return run ? *run : util::RunOutput{-1, "", ""};
  }
  // A private copy of /etc in the node, so that a new group stays there; it
  // has no /etc/kalvesta yet, which install creates.
  void PrivateEtc() {
    ASSERT_TRUE(node_.Exec({"sh", "-c",
                            "cp -a /etc /tmp/etc-copy && rm -rf /tmp/etc-copy/kalvesta && "
                            "mount --bind /tmp/etc-copy /etc && "
                            "mount -t tmpfs -o mode=0755 tmpfs /etc/systemd/system"})
                    .has_value());
  }
  std::string TakeSudoLog() {
    const std::string calls = node_.Read(kSudoLog);
    (void)node_.Exec({"rm", "-f", kSudoLog});
    return calls;
  }

  NetNs ns_{"cmd"};
  TestNode node_{ns_};
};

TEST_F(Commands, NormalUsersReRunPrivilegedWordsThroughSudo) {
  struct Row {
    std::vector<std::string> words;
    bool elevated;
  };
  const std::vector<Row> rows{
      {{"run"}, true},          {{"set"}, true},           {{"wg1"}, true},
      {{"wg", "ann"}, true},    {{"WGW"}, true},           {{"wgf"}, true},
      {{"sync"}, true},         {{"install"}, true},       {{"uninstall"}, true},
      {{"configserver", "https://x.test"}, true},          {{"reset"}, true},
      {{"check"}, true},        {{"agent", "stop"}, true}, {{"relay", "list"}, true},
      {{"loglevel"}, true},     {{"config"}, true},
      {{}, false},              {{"status"}, false},       {{"STAT"}, false},
      {{"about"}, false},       {{"help"}, false},         {{"version"}, false},
      {{"test"}, false},        {{"relays", "list"}, false}, {{"tunnel"}, false},
      {{"autostart"}, false},   {{"scan"}, false},         {{"settings"}, false},
  };
  for (const Row& row : rows) {
    const std::string typed = fmt::format("{}", fmt::join(row.words, " "));
    const util::RunOutput got = Kv(row.words, /*as_nobody=*/true);
    const std::string calls = TakeSudoLog();
    if (row.elevated) {
      EXPECT_EQ(calls, fmt::format("{} {}\n", kProgram, typed)) << typed;
      EXPECT_EQ(got.exit_code, 0) << typed;
    } else {
      EXPECT_EQ(calls, "") << typed;
    }
  }
  // As root nothing goes through sudo; "set" names no command.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"relay", "list"}, {"config"}, {"set"}})
    (void)Kv(words);
  EXPECT_EQ(TakeSudoLog(), "");
  const util::RunOutput set = Kv({"set"});
  EXPECT_EQ(set.exit_code, 2);
  EXPECT_NE(set.err.find("\n*** invalid command set\n\n"), std::string::npos) << set.err;
}

TEST_F(Commands, WrongArgumentsShowTheUsageScreenWithStatusTwo) {
  struct Row {
    std::vector<std::string> words;
    std::string message;
  };
  const std::vector<Row> rows{
      {{"frobnicate", "x"}, "invalid command frobnicate"},
      {{"\x01\x7f"}, "invalid command \x01\x7f"},
      {{"autostart", "maybe"}, "'autostart' invalid parameter"},
      {{"relay", "set"}, "'relay set' requires a name and subnet"},
      {{"relay", "ADD", "nodeb.kv"}, "'relay set' requires a name and subnet"},
      {{"relay", "bogus"}, "'relay set' requires a name and subnet(s)"},
      {{"nas", "--json"}, "invalid command nas"},
  };
  for (const Row& row : rows) {
    const util::RunOutput got = Kv(row.words);
    const std::string typed = fmt::format("{}", fmt::join(row.words, " "));
    EXPECT_EQ(got.exit_code, 2) << typed;
    EXPECT_TRUE(got.err.starts_with("Kalvesta Network Status\n")) << typed << ":\n" << got.err;
    EXPECT_EQ(got.err.find("*** ") != std::string::npos, !row.message.empty()) << typed;
    if (!row.message.empty())
      EXPECT_NE(got.err.find("\n*** " + row.message + "\n\n"), std::string::npos) << typed << ":\n" << got.err;
    EXPECT_NE(got.err.find("usage: kalvesta <commands> ... where <commands> are:\n"), std::string::npos);
  }
  // Asked for, the usage is the answer: on standard output, status 0.
  for (const char* word : {"help", "-h", "--help"}) {
    const util::RunOutput help = Kv({word});
    EXPECT_EQ(help.exit_code, 0) << word;
    EXPECT_TRUE(help.out.starts_with("Kalvesta Network Status\nusage: kalvesta <commands>")) << word;
    EXPECT_EQ(help.err, "") << word;
  }
  // Words that are not sub-commands print their own hint and succeed.
  const util::RunOutput tunnel = Kv({"tunnel", "sideways"});
  EXPECT_EQ(tunnel.exit_code, 0);
  EXPECT_EQ(tunnel.out, "tunnel [status|start|stop]\n");
  EXPECT_EQ(Kv({"test", "again"}).out, "Please do not run this command again.\n");
  // "scan" is the EdgeNode's: it asks that program's agent, which is not
  // running here.
  EXPECT_EQ(Kv({"scan"}).out, "This command is not supported on this version.\n");
  if (AgentBuilt(kEdgeAgent)) {
    const util::RunOutput scan = Kv({"scan"}, false, {}, kEdgeAgent);
    EXPECT_EQ(scan.exit_code, 1);
    EXPECT_EQ(scan.out, "");
  }
  EXPECT_EQ(Kv({"tunnel"}).out, "Tunnel status: Stopped\n");
}

TEST_F(Commands, ResetEmptiesTheFoldersAndRemovesTheSockets) {
  ASSERT_TRUE(node_.Exec({"sh", "-c",
                          "mkdir -p /etc/kalvesta/old /var/log/kalvesta && echo x > /etc/kalvesta/old/f && "
                          "echo y > /var/log/kalvesta/kalvesta.log && touch /tmp/kalvesta-agent.sock "
                          "/tmp/kalvesta-client.sock /tmp/keep-me /run/kalvesta/kalvesta-agent.sock "
                          "/run/kalvesta/left"})
                  .has_value());
  const util::RunOutput got = Kv({"reset"});
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(node_.Exec({"ls", "-A", "/etc/kalvesta", "/var/log/kalvesta", "/run/kalvesta"})->out,
            "/etc/kalvesta:\n\n/run/kalvesta:\n\n/var/log/kalvesta:\n");
  EXPECT_EQ(node_.Exec({"sh", "-c", "ls -A /tmp | grep -v systemd"})->out, "keep-me\n");

  // While something answers on the agent's socket, reset refuses and
  // removes nothing: the agent would go on without its files.
  EXPECT_EQ(Kv({"version"}).exit_code, 0);  // makes a fresh configuration
  ASSERT_TRUE(node_.Exec({"touch", "/etc/kalvesta/keep", "/var/log/kalvesta/kalvesta.log"}).has_value());
  TempDir out;
  const pid_t listener = node_.Spawn(
      {std::string(KV_BINARY_DIR) + "/tests/netns/silent_listener", "/run/kalvesta/kalvesta-agent.sock"},
      out.File("listener.log"));
  ASSERT_GT(listener, 0);
  for (int i = 0; i < 100 && ReadText(out.File("listener.log")) != "listening\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(node_.Exec({"touch", "/run/kalvesta/left"}).has_value());
  const util::RunOutput refused = Kv({"reset"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "stop the agent first: sudo kalvesta agent stop\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(node_.Exec({"ls", "-A", "/etc/kalvesta", "/var/log/kalvesta", "/run/kalvesta"})->out,
            "/etc/kalvesta:\nconfig.json\nkeep\n\n/run/kalvesta:\nkalvesta-agent.sock\nleft\n\n/var/log/kalvesta:\n"
            "kalvesta.log\n");
  ::kill(listener, SIGKILL);
  TestNode::WaitExit(listener, std::chrono::seconds(5));
}

TEST_F(Commands, ConfigServerIsStoredAndShown) {
  EXPECT_EQ(Kv({"configserver", "  https://central.example.test  "}).out,
            "Config server : https://central.example.test\n");
  EXPECT_NE(node_.Read("/etc/kalvesta/config.json").find("\"ConfigServer\": \"https://central.example.test\""),
            std::string::npos);
  EXPECT_EQ(Kv({"configserver"}).out, "Config server : https://central.example.test\n");
  // The file is root's: it holds the private key.
  EXPECT_EQ(node_.Exec({"stat", "-c", "%a", "/etc/kalvesta/config.json"})->out, "600\n");
}

TEST_F(Commands, InstallAgentAndUninstallDriveTheServiceManager) {
  EXPECT_EQ(Kv({"agent"}).out, "Kalvesta service status: Not Installed\n");
  const util::RunOutput not_installed = Kv({"agent", "stop"});
  EXPECT_EQ(not_installed.exit_code, 2);
  EXPECT_NE(not_installed.err.find("'agent' is not installed"), std::string::npos) << not_installed.err;

  PrivateEtc();
  const util::RunOutput install = Kv({"install"}, false, {"SUDO_USER=nobody"});
  EXPECT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(install.out.substr(0, install.out.find('\n') + 1), "Installing Kalvesta Agent...\n");
  EXPECT_TRUE(install.out.ends_with("Kalvesta daemon status is Running\nInstallation complete.\n")) << install.out;
  EXPECT_NE(node_.Exec({"getent", "group", "kalvesta"})->out.find(":nobody"), std::string::npos);
  EXPECT_NE(node_.Read("/etc/systemd/system/kalvesta.service").find("ExecStart=" + kProgram), std::string::npos);
  EXPECT_EQ(node_.Exec({"stat", "-c", "%a", "/etc/kalvesta"})->out, "755\n");
  EXPECT_TRUE(node_.Exec({"test", "-s", "/etc/kalvesta/config.json"}).has_value());

  EXPECT_EQ(Kv({"install"}).out, "Installing Kalvesta Agent...\nKalvesta Agent is already installed.\n");
  EXPECT_EQ(Kv({"agent", "status"}).out, "Kalvesta service status: Running\n");
  EXPECT_EQ(Kv({"agent", "start"}).exit_code, 2);
  EXPECT_EQ(Kv({"agent", "STOP"}).out, "Stop service\nKalvesta Agent is Stopped\n");
  const util::RunOutput stopped = Kv({"agent", "stop"});
  EXPECT_EQ(stopped.exit_code, 2);
  EXPECT_NE(stopped.err.find("*** 'agent' is not running"), std::string::npos);
  EXPECT_EQ(Kv({"agent", "start"}).out, "Start service\nKalvesta Agent is Running\n");

  // Uninstall takes the unit and the group away; a second one finds nothing.
  const util::RunOutput uninstall = Kv({"uninstall"});
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out, "Uninstalling Kalvesta Agent...\nStopping Kalvesta Agent\nUninstall complete.\n");
  EXPECT_FALSE(node_.Exec({"test", "-e", "/etc/systemd/system/kalvesta.service"}).has_value());
  EXPECT_FALSE(node_.Exec({"getent", "group", "kalvesta"}).has_value());
  EXPECT_EQ(Kv({"uninstall"}).out, "Uninstalling Kalvesta Agent...\nUninstall complete.\n");
}

// A step that fails ends the command with status 1 and one line on standard
// error, and takes back what the command had done.
TEST_F(Commands, FailedInstallAndUninstallSaySoAndLeaveNothingHalfDone) {
  PrivateEtc();
  ASSERT_TRUE(node_.Write("/tmp/systemd/kalvesta.service.fail-start", ""));
  const util::RunOutput install = Kv({"install"});
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_EQ(install.out.find("complete"), std::string::npos) << install.out;
  EXPECT_TRUE(install.err.starts_with("install: the service did not start: systemctl start kalvesta.service")) << install.err;
  EXPECT_NE(install.err.find("Nothing was installed; see journalctl -u kalvesta"), std::string::npos) << install.err;
  EXPECT_EQ(std::ranges::count(install.err, '\n'), 1) << install.err;
  EXPECT_FALSE(node_.Exec({"test", "-e", "/etc/systemd/system/kalvesta.service"}).has_value());
  EXPECT_FALSE(node_.Exec({"getent", "group", "kalvesta"}).has_value());
  EXPECT_EQ(Kv({"agent"}).out, "Kalvesta service status: Not Installed\n");

  // A manager that cannot enable: nothing stays either.
  ASSERT_TRUE(node_.Exec({"mv", "/tmp/systemd/kalvesta.service.fail-start", "/tmp/systemd/kalvesta.service.fail-enable"})
                  .has_value());
  const util::RunOutput refused = Kv({"install"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.starts_with("install: cannot install the service: systemctl enable")) << refused.err;
  EXPECT_EQ(std::ranges::count(refused.err, '\n'), 1) << refused.err;
  EXPECT_FALSE(node_.Exec({"test", "-e", "/etc/systemd/system/kalvesta.service"}).has_value());

  // A unit the package installed is the package's to remove.
  ASSERT_TRUE(node_.Exec({"sh", "-c", "mkdir -p /lib/systemd/system && mount -t tmpfs tmpfs /lib/systemd/system && "
                                      "touch /lib/systemd/system/kalvesta.service"})
                  .has_value());
  const util::RunOutput packaged = Kv({"uninstall"});
  EXPECT_EQ(packaged.exit_code, 1);
  EXPECT_EQ(packaged.err, "uninstall: the service belongs to the package kalvesta. Remove it with sudo apt remove "
                          "kalvesta (or kalvesta-edge)\n");
  EXPECT_TRUE(node_.Exec({"test", "-e", "/lib/systemd/system/kalvesta.service"}).has_value());
}

}  // namespace
}  // namespace kv::testing
