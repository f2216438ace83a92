// The desktop backend against real agents in test nodes: login through the
// agent to the central server (refused to a user outside the group), the
// poll of a meshed agent as a user who may not read the configuration
// file, and both with the agent gone.
#include <nlohmann/json.hpp>

#include "mesh.h"
#include "support/build_paths.h"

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

}  // namespace
}  // namespace kv::testing
