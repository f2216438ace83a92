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
      {{"relay", "bogus"}, "'relay' requires [set|add|list|status|enable|disable|install|uninstall|cleanup]"},
      {{"tunnel", "sideways"}, "'tunnel' requires [status|start|stop]"},
      {{"configserver", "not a url"},
       "'configserver' requires a URL such as https://central.example.com (parse \"not a url\": blank or control "
       "character)"},
      {{"configserver", "central.example.test"},
       "'configserver' requires a URL such as https://central.example.com (parse \"central.example.test\": missing "
       "scheme)"},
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
  EXPECT_EQ(Kv({"test", "again"}).out, "Please do not run this command again.\n");
  EXPECT_FALSE(node_.Exec({"test", "-e", "/etc/kalvesta/config.json"}).has_value()) << "nothing was stored";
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
  ASSERT_TRUE(node_.Write("/etc/kalvesta/config.json", "{}\n"));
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
  // Not the service: only the terminal that runs it stops it.
  EXPECT_EQ(refused.err, "stop the agent first: end the foreground `kalvesta run` with Ctrl-C\n");
  EXPECT_EQ(refused.out, "");
  // The service's manager stops the service.
  ASSERT_TRUE(node_.Exec({"touch", "/etc/systemd/system/kalvesta.service", "/tmp/systemd/kalvesta.service.active"})
                  .has_value());
  EXPECT_EQ(Kv({"reset"}).err, "stop the agent first: sudo systemctl stop kalvesta\n");
  EXPECT_EQ(node_.Exec({"ls", "-A", "/etc/kalvesta", "/var/log/kalvesta", "/run/kalvesta"})->out,
            "/etc/kalvesta:\nconfig.json\nkeep\n\n/run/kalvesta:\nkalvesta-agent.sock\nleft\n\n/var/log/kalvesta:\n"
            "kalvesta.log\n");
  ::kill(listener, SIGKILL);
  TestNode::WaitExit(listener, std::chrono::seconds(5));
}

// A read-only word on a machine without a configuration says so and writes
// nothing: neither the configuration (a new private key) nor the machine
// identity file. A word that changes the configuration makes both.
TEST_F(Commands, ReadOnlyWordsOnANewNodeWriteNothing) {
  PrivateEtc();  // no /etc/kalvesta; without the root's UUID the identity would go to /etc/system.guid
  ASSERT_TRUE(node_.Exec({"rm", "-f", "/etc/fstab", "/etc/system.guid"}).has_value());
  const std::string kNotConfigured =
      "not configured yet: the agent makes it at its first start: `sudo kalvesta install` or `sudo kalvesta run`\n";
  struct Row {
    std::vector<std::string> words;
    int status;
    std::string err;  // all of standard error, where the row says
  };
  const std::vector<Row> rows{
      {{"version"}, 0, ""},
      {{"help"}, 0, ""},
      {{}, 0, ""},
      {{"status", "--json"}, 0, ""},
      {{"about"}, 0, ""},
      {{"wg"}, 0, ""},
      {{"wg1"}, 0, ""},
      {{"relay", "list"}, 0, ""},
      {{"relay", "status"}, 0, ""},
      {{"tunnel"}, 0, ""},
      {{"agent"}, 0, ""},
      {{"config"}, 1, "config: " + kNotConfigured},
      {{"autostart"}, 1, "autostart: " + kNotConfigured},
      {{"configserver"}, 1, "configserver: " + kNotConfigured},
      {{"log"}, 1, ""},
      {{"loglevel"}, 1, ""},
      {{"sync"}, 1, ""},
  };
  for (const Row& row : rows) {
    const std::string typed = fmt::format("{}", fmt::join(row.words, " "));
    const util::RunOutput got = Kv(row.words);
    EXPECT_EQ(got.exit_code, row.status) << typed << "\n" << got.out << got.err;
    if (!row.err.empty()) EXPECT_EQ(got.err, row.err) << typed;
    const auto written = node_.ExecUnchecked({"ls", "-AR", "/etc/kalvesta", "/etc/system.guid"});
    EXPECT_TRUE(written && written->out.empty()) << typed << " wrote " << (written ? written->out : "");
  }
  EXPECT_NE(Kv({"about"}).out.find("\n  Configuration: not configured yet\n"), std::string::npos);
  EXPECT_NE(Kv({"status"}).out.find("This Computer                                          not configured yet"),
            std::string::npos);

  const util::RunOutput set = Kv({"configserver", "https://central.example.test/"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "Config server : https://central.example.test\n");
  const std::string guid = util::TrimSpace(node_.Read("/etc/system.guid"));
  EXPECT_EQ(guid.size(), 36u) << guid;
  EXPECT_NE(node_.Read("/etc/kalvesta/config.json").find("\"GUID\": \"" + guid + "\""), std::string::npos);
  // The file as it is, its last line ended.
  const util::RunOutput config = Kv({"config"});
  EXPECT_EQ(config.exit_code, 0);
  EXPECT_EQ(config.out, node_.Read("/etc/kalvesta/config.json") + "\n");
}

// A failure is said once, on standard error, with the next step; the raw
// text of a call that found no agent is never shown.
TEST_F(Commands, FailuresAndScreensWithoutAnAgentSayItOnce) {
  ASSERT_TRUE(node_.Exec({"mkdir", "-p", "/tmp/home"}).has_value());
  struct Row {
    std::vector<std::string> words;
    bool as_nobody;
    std::string err;
  };
  const std::vector<Row> rows{
      {{"log"}, false,
       "log: open /var/log/kalvesta/kalvesta.log: no such file or directory: the agent has written no log yet\n"},
      {{"logui", "5"}, false,
       "logui: open /tmp/home/kalvesta-ui.log: no such file or directory: kalvesta-ui has written no log yet\n"},
  };
  for (const Row& row : rows) {
    const util::RunOutput got = Kv(row.words, row.as_nobody, {"HOME=/tmp/home"});
    EXPECT_EQ(got.exit_code, 1) << row.words[0];
    EXPECT_EQ(got.out, "") << row.words[0];
    EXPECT_EQ(got.err, row.err) << row.words[0];
  }
  // The agent's log is root's and the group's.
  ASSERT_TRUE(node_.Exec({"sh", "-c", "mkdir -p /var/log/kalvesta && echo x > /var/log/kalvesta/kalvesta.log && "
                                      "chmod 600 /var/log/kalvesta/kalvesta.log"})
                  .has_value());
  const util::RunOutput denied = Kv({"log"}, /*as_nobody=*/true);
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_EQ(denied.out, "");
  EXPECT_EQ(denied.err, "log: open /var/log/kalvesta/kalvesta.log: permission denied: add your user to the group "
                        "kalvesta\n");

  const util::RunOutput about = Kv({"about"});
  EXPECT_EQ(about.exit_code, 0);
  EXPECT_EQ(about.out.find("connect "), std::string::npos) << about.out;
  EXPECT_NE(about.out.find("         Tunnel: unknown (the agent is not running)\n"), std::string::npos) << about.out;
  EXPECT_EQ(about.err, "");

  // A clean-up that finds nothing to remove says so, and nothing else (no
  // keep set, no route listing).
  ASSERT_TRUE(node_.Write("/etc/kalvesta/config.json",
                          R"({"Wireguard": {"Servers": [{"PublicKey": "hub", "AllowedIPs": "100.127.0.0/16"}],
                              "Peers": [{"PublicKey": "b", "AllowedIPs": "100.127.0.2/32"}]}})"));
  const util::RunOutput cleanup = Kv({"relay", "cleanup"});
  EXPECT_EQ(cleanup.exit_code, 0) << cleanup.err;
  EXPECT_EQ(cleanup.out, "No route to remove\n");
}

// The EdgeNode's dependency check: one line per check, whatever failed, and
// status 1 when one did. Without nmap or modprobe on PATH: nmap fails, the
// modules the kernel has (loaded or built in) still count.
TEST_F(Commands, CheckSaysEachCheckOnItsLineAndFailsWhenOneDoes) {
  KV_REQUIRE_AGENT(kEdgeAgent);
  const util::RunOutput check = Kv({"check"}, false, {"PATH=/nonexistent"}, kEdgeAgent);
  EXPECT_EQ(check.exit_code, 1) << check.out << check.err;
  const std::string report = util::TrimSpace(check.out);
  const std::vector<std::string_view> lines = util::Split(report, '\n');
  ASSERT_EQ(lines.size(), 4u) << check.out;
  for (const auto& [line, lead] : {std::pair{lines[0], "WireGuard is "}, std::pair{lines[1], "nftables is "},
                                   std::pair{lines[2], "nmap is "}, std::pair{lines[3], "kernel "}})
    EXPECT_TRUE(line.starts_with(lead)) << check.out;
  EXPECT_EQ(lines[2], "nmap is NOT available");
  EXPECT_TRUE(check.err.starts_with("check: not ready: ")) << check.err;
  EXPECT_NE(check.err.find("nmap"), std::string::npos) << check.err;
  EXPECT_EQ(std::ranges::count(check.err, '\n'), 1) << check.err;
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
