// The desktop backend against real agents in test nodes: login through the
// agent to the central server (refused to a user outside the group), the
// poll of a meshed agent as a user who may not read the configuration
// file, and both with the agent gone. Besides, where the desktop program's
// own files go and where the agent's notices of a change go, with other
// users' files, links and sockets in the way.
#include <signal.h>

#include <nlohmann/json.hpp>

#include "mesh.h"
#include "support/build_paths.h"
#include "support/desktop_session.h"

namespace kv::testing {
namespace {

using nlohmann::json;

inline const std::string kDriver = std::string(KV_BINARY_DIR) + "/tests/netns/desktop_backend_driver";

class DesktopBackend : public Mesh {
 protected:
  // As nobody by default: a desktop user who may only read.
  json Drive(const AgentNode& n, const std::vector<std::string>& words, bool as_root = false) {
    std::vector<std::string> argv = as_root ? std::vector<std::string>{} : kAsNobody;
    argv.push_back(kDriver);
    argv.insert(argv.end(), words.begin(), words.end());
    auto out = n.node.ExecUnchecked(argv, {.timeout = 30s});
    if (!out || out->exit_code != 0) {
      ADD_FAILURE() << "driver failed: " << (out ? out->err : out.error().msg);
      return json();
    }
    return json::parse(out->out, nullptr, false);
  }
  // A listener at path that prints a line for each connection (as nobody or
  // as root), once it listens; its output goes to work_/log.
  pid_t Listen(const AgentNode& n, const std::string& path, bool as_nobody, const std::string& log) {
    std::vector<std::string> argv = as_nobody ? kAsNobody : std::vector<std::string>{};
    argv.insert(argv.end(), {kSilentListener, path, "tell"});
    const pid_t pid = n.node.Spawn(argv, work_ + "/" + log);
    if (pid > 0 && Poll([&] { return Log(log) == "listening\n"; }, 10s)) return pid;
    ADD_FAILURE() << "no listener at " << path << ": " << Log(log);
    return -1;
  }
  static void Stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    TestNode::WaitExit(pid, 5s);
  }
  // The user names the central server received in login requests.
  std::vector<std::string> LoginNames() {
    std::vector<std::string> names;
    central_ns_.Within([&] {
      const json log = json::parse(Fetch({.url = central_->ControlUrl() + "/fake/requests"}).body, nullptr, false);
      for (const auto& request : log)
        if (request.value("path", "") == "/api/client/login")
          names.push_back(json::parse(request.value("body", "{}"), nullptr, false).value("Username", ""));
    });
    return names;
  }
};

TEST_F(DesktopBackend, LoginAndPollAgainstARealAgentThenWithoutIt) {
  WriteConfig(a_, "alpha");
  WriteConfig(b_, "beta");
  a_.agent = StartAgent(a_, "a.log");
  b_.agent = StartAgent(b_, "b.log");
  ASSERT_TRUE(Poll([&] { return AgentAnswers(a_) && AgentAnswers(b_); }, 20s)) << Log("a.log");
  ASSERT_TRUE(Command(b_, {"login", "ann", "pw-ann"}).has_value());

  // A user outside the group kalvesta may not log the node in, and is told so.
  EXPECT_EQ(Drive(a_, {"login", "ann", "pw-ann"})["Error"], "permission denied");
  EXPECT_EQ(Drive(a_, {"login", "ann", "wrong"}, true)["Error"], "login failed");
  const json login = Drive(a_, {"login", "ANN", "pw-ann"}, /*as_root=*/true);
  EXPECT_EQ(login["Authenticated"], true) << login.dump() << Log("a.log");
  EXPECT_EQ(login["Error"], "");
  EXPECT_EQ(login["config_authenticated"], true) << "the login gate passes right after";
  EXPECT_EQ(LoginNames().back(), "ann") << "the name goes out in lower case";

  // Once meshed, one poll stores the whole state and tells the pages.
  json poll;
  ASSERT_TRUE(Poll(
      [&] {
        poll = Drive(a_, {"poll"});
        return poll.contains("peers") && poll["tunnel"] == "Running";
      },
      40s))
      << poll.dump() << Log("a.log");
  EXPECT_EQ(poll["events"], json::array({"dataUpdated"}));
  EXPECT_EQ(poll["authenticated"], true);
  EXPECT_EQ(poll["username"], "ann");
  EXPECT_EQ(poll["peers"], json::array({"beta"}));
  EXPECT_EQ(poll["private_key"], "") << "the agent hands out no secret";

  // The agent gone: nothing to show, and the login page says so.
  ::kill(a_.agent, SIGTERM);
  ASSERT_EQ(TestNode::WaitExit(a_.agent, 20s), 0);
  a_.agent = -1;
  EXPECT_EQ(Drive(a_, {"poll"})["events"], json::array());
  const json down = Drive(a_, {"login", "ann", "pw-ann"}, true);
  EXPECT_EQ(down["Authenticated"], false);
  EXPECT_EQ(down["Error"], "agent unavailable");
}

// The agent tells each logged-in user's desktop program of a change, and
// only through a socket of that user in that user's own folder: a link, or
// another user's socket linked into a user's folder, reaches nothing.
TEST_F(DesktopBackend, AgentNoticesReachOnlyEachUsersOwnSocket) {
  if (!a_.node.Exec(MakeLoginFoldersCommand())) GTEST_SKIP() << "this machine has no /run/user to mount over";
  WriteConfig(a_, "alpha");
  a_.agent = StartAgent(a_, "a.log");
  ASSERT_TRUE(Poll([&] { return AgentAnswers(a_); }, 20s)) << Log("a.log");

  // Root's socket beside the folders, which users 4242 and 4243 reach from theirs.
  const pid_t victim = Listen(a_, "/run/user/victim.sock", false, "victim.log");
  ASSERT_TRUE(a_.node.Exec({"sh", "-c",
                            "install -d -o 4242 -m 0700 /run/user/4242 /run/user/4243 && chown 4243 /run/user/4243 && "
                            "ln -s /run/user/victim.sock /run/user/4242/kalvesta-client.sock && "
                            "ln /run/user/victim.sock /run/user/4243/kalvesta-client.sock"}));
  const pid_t desktop = Listen(a_, NobodysLoginSocket(), true, "desktop.log");

  auto changed = Command(a_, {"autostart", "no"});
  ASSERT_TRUE(changed.has_value() && changed->exit_code == 0) << (changed ? changed->err : changed.error().msg);
  EXPECT_TRUE(Poll([&] { return Log("desktop.log").find("connection") != std::string::npos; }, 10s))
      << "nobody's program heard nothing\n" << Log("a.log");
  // The notices go in order of uid: the planted ones came first.
  EXPECT_EQ(Log("victim.log"), "listening\n") << "a notice went through a planted socket";
  Stop(desktop);
  Stop(victim);
}

// The program's lock (and socket) go in the user's login folder, else in a
// folder of /tmp made for the user: one another user took first, or put a
// link in place of, is passed over and left as it was. Without a display
// the program ends right after taking its lock.
TEST_F(DesktopBackend, TheProgramsFolderIsNeverOneAnotherUserPrepared) {
  if (!a_.node.Exec(MakeLoginFoldersCommand(/*with_nobodys=*/false)))
    GTEST_SKIP() << "this machine has no /run/user to mount over";
  ASSERT_TRUE(a_.node.Exec(MakeDesktopFoldersCommand()));
  const std::string uid = NobodysUid(), fallback = "/tmp/kalvesta-" + uid;
  ASSERT_TRUE(a_.node.Exec({"sh", "-c",
                            "install -d -m 0755 " + fallback + " && install -d -m 0777 /tmp/open && ln -s /tmp/open " +
                                fallback + "-1"}));
  const auto run_program = [&] {
    std::vector<std::string> argv = {"env", "-i", "PATH=/usr/bin:/bin", std::string("HOME=") + kDesktopHome};
    argv.insert(argv.end(), kAsNobody.begin(), kAsNobody.end());
    argv.push_back(kDesktopProgram);
    auto ran = a_.node.ExecUnchecked(argv, {.timeout = 30s});
    EXPECT_TRUE(ran.has_value() && ran->exit_code == 1 && ran->err.find("cannot open the display") != std::string::npos)
        << (ran ? ran->out + ran->err : ran.error().msg);
  };
  const auto look = [&](const std::string& path) {
    return util::TrimSpace(a_.node.ExecUnchecked({"stat", "-c", "%F %U %a", path})->out);
  };

  run_program();
  EXPECT_EQ(look(fallback + "-2"), "directory nobody 700");
  EXPECT_EQ(look(fallback + "-2/kalvesta.lock"), "regular empty file nobody 600");
  EXPECT_EQ(a_.node.Exec({"ls", "-A", fallback, "/tmp/open"})->out, fallback + ":\n\n/tmp/open:\n")
      << "something was written into another user's folder";

  // Logged in: the login folder.
  ASSERT_TRUE(a_.node.Exec(MakeLoginFoldersCommand()));
  run_program();
  EXPECT_EQ(look("/run/user/" + uid + "/kalvesta.lock"), "regular empty file nobody 600");
}

}  // namespace
}  // namespace kv::testing
