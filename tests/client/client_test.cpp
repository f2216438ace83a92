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
}

TEST_F(Client, CommandsAndTheirFallbacks) {
  agent_.TunnelControl("START");
  EXPECT_EQ(std::get<std::string>(channel_.calls.back().second.at("Command")), "start");
  agent_.TunnelAutoStart(false);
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
  EXPECT_FALSE(agent_.IsAgentAlive());
  channel_.error.reset();
  EXPECT_TRUE(agent_.IsAgentAlive());
  EXPECT_EQ(channel_.calls.back().first, "Daemon.Ping");
}

TEST_F(Client, LogoutForgetsTheLoginHere) {
  models::Config& live = *manager_.GetConfigInstanceClient();
  live.Username = "ann";
  live.AuthToken = "t";
  live.Authenticated = true;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(agent_.Logout());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Device is NOT authenticated\n");
  EXPECT_FALSE(live.Authenticated);
  EXPECT_EQ(live.Username, "");
  EXPECT_EQ(channel_.calls.back().first, "Daemon.Logout");
}

}  // namespace
}  // namespace kv::client
