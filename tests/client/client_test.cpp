// The agent calls of the command line against a recording stand-in for the
// local channel.
#include <gtest/gtest.h>

#include <filesystem>

#include "client/client.h"
#include "support/temp_dir.h"

namespace kv::client {
namespace {

using common::ValueMap;

// Answers each call with the reply or error the test set, and keeps the calls.
class ScriptedChannel : public sharedinterface::ClientInterface {
 public:
  util::Result<ValueMap> ElevateCall(const std::string& method, const ValueMap& args, const std::string&) override {
    calls.push_back({method, args});
    if (error) return util::Fail(*error);
    return reply;
  }
  util::Result<ValueMap> ElevateCallAgent(const std::string& method, const ValueMap& args) override {
    return ElevateCall(method, args, "agent");
  }
  util::Result<ValueMap> ElevateCallApp(const std::string& method, const ValueMap& args) override {
    return ElevateCall(method, args, "app");
  }
  std::vector<std::pair<std::string, ValueMap>> calls;
  ValueMap reply;
  std::optional<std::string> error;
};

class Client : public ::testing::Test {
 protected:
  Client()
      : manager_(dir_.File("config.json"), [] {
          models::Config cfg = models::NewConfigWithGUID("guid-1");
          cfg.ConfigServer = "https://central.test";
          cfg.AccountID = "acct-a";
          return cfg;
        }),
        agent_(channel_, manager_) {}
  testing::TempDir dir_;
  ScriptedChannel channel_;
  models::ConfigManager manager_;
  AgentClient agent_;
};

TEST_F(Client, LoginOutcomes) {
  EXPECT_EQ(agent_.LoginAgent("ann", "").value_or(true), false);
  EXPECT_TRUE(channel_.calls.empty()) << "no call without a password";

  channel_.error = "sync - failed to decode: invalid character '<' looking for beginning of value";
  auto html = agent_.LoginAgent("ann", "pw");
  ASSERT_FALSE(html.has_value());
  EXPECT_EQ(html.error().msg, "failed to contact server https://central.test");

  channel_.error.reset();
  channel_.reply = {{"Authenticated", true}, {"AuthToken", std::string()}};
  EXPECT_EQ(agent_.LoginAgent("ann", "pw").value_or(false), true);
  EXPECT_EQ(channel_.calls.back().first, "Daemon.LoginCentral");
  EXPECT_EQ(std::get<std::string>(channel_.calls.back().second.at("Password")), "pw");
  EXPECT_EQ(manager_.GetConfigCopyClient().Username, "ann");
  EXPECT_TRUE(manager_.GetConfigCopyClient().Authenticated);

  // A reply without a proper flag counts as a failed login.
  channel_.reply = {{"Authenticated", std::string("yes")}};
  EXPECT_EQ(agent_.LoginAgent("bob", "pw").value_or(true), false);
  EXPECT_EQ(manager_.GetConfigCopyClient().Username, "ann");

  // The central server's refusal comes back in its own words.
  channel_.reply = {{"Error", std::string("invalid username or password")},
                    {"Authenticated", false},
                    {"AuthToken", std::string()}};
  auto refused = agent_.LoginAgent("bob", "wrong");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().msg, "invalid username or password");
  EXPECT_EQ(manager_.GetConfigCopyClient().Username, "ann");
}

TEST(AgentCallFailure, NamesTheNextStepOfTheChannelsOwnFailures) {
  const std::string not_running =
      "the agent is not running: start it with `sudo kalvesta run` or `sudo kalvesta install`";
  const struct {
    const char* error;
    std::string text;
  } cases[] = {
      {"connect /run/kalvesta/kalvesta-agent.sock: no such file or directory", not_running},
      {"connect /run/kalvesta/kalvesta-agent.sock: connection refused", not_running},
      {"permission denied", "permission denied: add your user to the group kalvesta"},
      // A socket of someone else's, and the operation's own errors.
      {"refusing to send Daemon.Logout to /run/kalvesta/kalvesta-agent.sock: it is served by uid 65534, not by root",
       ""},
      {"RPC server not available: Daemon.Logout connect /x: permission denied", ""},
      {"open /etc/kalvesta/config.json: no such file or directory", ""},
      {"TunnelControl: missing command", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentCallFailure(util::Error{c.error}), c.text) << c.error;
}

TEST_F(Client, EdgeCheckSendsAccountAndRole) {
  EXPECT_FALSE(agent_.LoginEdgeUI("tech", "").has_value());
  channel_.reply = {{"Authenticated", true}};
  EXPECT_EQ(agent_.LoginEdgeUI("tech", "pw").value_or(false), true);
  const ValueMap& sent = channel_.calls.back().second;
  EXPECT_EQ(std::get<std::string>(sent.at("Account")), "acct-a");
  EXPECT_EQ(std::get<std::string>(sent.at("Role")), "Tech");
  EXPECT_TRUE(std::get<bool>(sent.at("AuthOnly")));
  EXPECT_FALSE(manager_.GetConfigCopyClient().Authenticated) << "the node's login is untouched";

  // The site tells a refusal from a check that could not be made.
  channel_.reply = {{"Error", std::string("invalid username or password")}, {"Authenticated", false}};
  auto refused = agent_.LoginEdgeUIAnswer("tech", "wrong");
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->authenticated);
  EXPECT_EQ(refused->refusal, "invalid username or password");
  channel_.error = "failed to contact server https://central.test: connection refused";
  EXPECT_FALSE(agent_.LoginEdgeUIAnswer("tech", "pw").has_value());
}

TEST_F(Client, CommandsAndTheirFallbacks) {
  EXPECT_TRUE(agent_.TunnelControl("START").has_value());
  EXPECT_EQ(std::get<std::string>(channel_.calls.back().second.at("Command")), "start");
  EXPECT_TRUE(agent_.TunnelAutoStart(false).has_value());
  EXPECT_FALSE(std::get<bool>(channel_.calls.back().second.at("Value")));
  EXPECT_TRUE(agent_.RunAgentSync().has_value());
  EXPECT_EQ(std::get<std::string>(channel_.calls.back().second.at("Task")), "sync");

  const util::Time seen = util::Time::FromUnix(1'700'000'000);
  channel_.reply = {{"LastContact", seen}};
  EXPECT_EQ(agent_.CheckLastContact("KEY"), seen);
  channel_.reply = {};
  EXPECT_LT(util::Time::Now().SecondsSince(agent_.CheckLastContact("KEY")), 5.0);

  channel_.error = "connect /tmp/kalvesta-agent.sock: connection refused";
  EXPECT_LT(util::Time::Now().SecondsSince(agent_.CheckLastContact("KEY")), 5.0);
  EXPECT_FALSE(agent_.RunAgentSync().has_value());
  EXPECT_FALSE(agent_.UpdateRelaysOnAgent({}).has_value());
  EXPECT_FALSE(agent_.UpdateRelayOnAgent(true).has_value());
  // Changes report a refusal, not only log it.
  channel_.error = "permission denied";
  for (const util::Status& done : {agent_.TunnelControl("stop"), agent_.TunnelAutoStart(true), agent_.Logout()}) {
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().msg, "permission denied");
  }
  EXPECT_FALSE(agent_.GetAppState().has_value());
  EXPECT_FALSE(agent_.IsAgentAlive());
  channel_.error.reset();
  EXPECT_TRUE(agent_.IsAgentAlive());
  EXPECT_EQ(channel_.calls.back().first, "Daemon.Ping");

  channel_.reply = {{"AppState", models::AppState{"Online", "Running", "Running", "Running", "Waiting"}}};
  auto words = agent_.GetAppState();
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(words->Tunnel, "Running");
  channel_.reply = {{"AppState", std::string("Running")}};
  EXPECT_FALSE(agent_.GetAppState().has_value());
}

TEST_F(Client, LogoutForgetsTheLoginHere) {
  models::Config& live = *manager_.GetConfigInstanceClient();
  live.Username = "ann";
  live.AuthToken = "t";
  live.Authenticated = true;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(agent_.Logout().has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "the command says it, in its own words";
  EXPECT_FALSE(live.Authenticated);
  EXPECT_EQ(live.Username, "");
  EXPECT_EQ(channel_.calls.back().first, "Daemon.Logout");
}

}  // namespace
}  // namespace kv::client
