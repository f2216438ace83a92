// The client: a missing or dead server is reported quietly, other failures
// are logged and wrapped, and nothing reaches an agent socket served by
// anyone but the expected user.
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "config/config.h"
#include "logging/logging.h"
#include "rpcclient/rpcclient.h"
#include "support/rpc_server.h"
#include "support/temp_dir.h"

namespace kv::rpcclient {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Every line the logger writes at debug level during fn.
template <class Fn>
std::string LoggedDuring(Fn&& fn) {
  logging::ResetToDefault();
  logging::SetLevel(logging::Level::Debug);
  CaptureStdout();
  CaptureStderr();
  fn();
  std::string logged = GetCapturedStdout() + GetCapturedStderr();
  logging::ResetToDefault();
  return logged;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { common::RegisterTypes(); }

  // A client whose agent and desktop sockets live in the temporary folder.
  RPCClient ClientWithAgentUser(uid_t agent_uid) {
    return RPCClient({tmp_.File("agent.sock"), tmp_.File("client.sock"), agent_uid});
  }

  testing::TempDir tmp_;
};

TEST_F(ClientTest, NobodyServingIsReportedUnchangedAndUnlogged) {
  testing::MakeStaleSocket(tmp_.File("stale.sock"));
  struct Case {
    const char* name;
    std::string path;
    const char* cause;
  };
  const Case cases[] = {
      {"no socket file", tmp_.File("missing.sock"), "no such file or directory"},
      {"socket file left by a killed server", tmp_.File("stale.sock"), "connection refused"},
  };
  RPCClient client = ClientWithAgentUser(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<common::ValueMap> got;
    const std::string logged = LoggedDuring([&] { got = client.ElevateCall("Daemon.GetAgentState", {}, c.path); });
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().msg.find(c.cause), std::string::npos) << got.error().msg;
    EXPECT_EQ(got.error().msg.find("RPC server not available"), std::string::npos) << got.error().msg;
    EXPECT_EQ(logged, "");
  }
}

TEST_F(ClientTest, OtherConnectionFailuresAreLoggedAndWrapped) {
  kv::testing::WriteText(tmp_.File("plain"), "x");
  const std::string cases[] = {
      tmp_.File("plain") + "/agent.sock",              // not a directory
      tmp_.File(std::string(120, 'n') + ".sock"),       // longer than a socket address holds
  };
  RPCClient client = ClientWithAgentUser(0);
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    util::Result<common::ValueMap> got;
    const std::string logged = LoggedDuring([&] { got = client.ElevateCall("Daemon.Version", {}, path); });
    ASSERT_FALSE(got);
    const std::string prefix = "RPC server not available: Daemon.Version ";
    ASSERT_EQ(got.error().msg.rfind(prefix, 0), 0u) << got.error().msg;
    const std::string cause = got.error().msg.substr(prefix.size());
    EXPECT_NE(logged.find("RPC server not available: Daemon.Version" + cause), std::string::npos) << logged;
  }
}

TEST_F(ClientTest, AgentSocketOfAnotherUserGetsNothing) {
  std::atomic<int> calls = 0;
  const auto count = [&](const rpcserver::CallContext&, const common::ValueMap&, common::ValueMap& reply) {
    ++calls;
    reply["Authenticated"] = true;
    return util::Status{};
  };
  testing::TestServer agent, app;
  agent.Register("Daemon.LoginCentral", count);
  app.Register("App.ConfigChanged", count);
  ASSERT_TRUE(agent.Start(tmp_.File("agent.sock")));
  ASSERT_TRUE(app.Start(tmp_.File("client.sock")));
  const common::ValueMap login = {{"Username", std::string("ann")}, {"Password", std::string("secret")}};

  // This test's process serves both sockets; expect someone else at the agent's.
  RPCClient wary = ClientWithAgentUser(::getuid() + 1);
  for (auto got : {wary.ElevateCallAgent("Daemon.LoginCentral", login),
                   wary.ElevateCall("Daemon.LoginCentral", login, agent.path())}) {
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().msg.find("refusing to send Daemon.LoginCentral to " + agent.path()), std::string::npos)
        << got.error().msg;
  }
  EXPECT_EQ(calls, 0);

  // The desktop program's socket is served by a user and is not checked.
  EXPECT_TRUE(wary.ElevateCallApp("App.ConfigChanged", {}));
  EXPECT_TRUE(wary.ElevateCall("Daemon.LoginCentral", login, agent.path(), CallOptions{}));
  EXPECT_EQ(calls, 2);

  RPCClient trusting = ClientWithAgentUser(::getuid());
  auto reply = trusting.ElevateCallAgent("Daemon.LoginCentral", login);
  ASSERT_TRUE(reply) << reply.error().msg;
  EXPECT_EQ(common::Arg<bool>(*reply, "Authenticated"), true);
}

TEST_F(ClientTest, ServerErrorTextComesBackAsItIs) {
  testing::TestServer agent;
  agent.Register("Daemon.TunnelControl", [](const auto&, const common::ValueMap& args, common::ValueMap& reply) {
    reply["ignored"] = true;  // a failed call's reply does not travel
    if (!common::Find<std::string>(args, "Command")) return util::Status(util::Fail("TunnelControl: missing command"));
    return util::Status{};
  });
  ASSERT_TRUE(agent.Start(tmp_.File("agent.sock")));
  RPCClient client = ClientWithAgentUser(::getuid());

  auto failed = client.ElevateCallAgent("Daemon.TunnelControl", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().msg, "TunnelControl: missing command");
  auto done = client.ElevateCallAgent("Daemon.TunnelControl", {{"Command", std::string("start")}});
  ASSERT_TRUE(done) << done.error().msg;
  EXPECT_EQ(done->size(), 1u);
}

TEST(DefaultClientSettings, UseTheProductSocketsAndARootAgent) {
  const ClientSettings settings = DefaultClientSettings();
  EXPECT_EQ(settings.agent_socket, config::AgentSocket());
  EXPECT_EQ(settings.app_socket, config::ClientSocket());
  EXPECT_EQ(settings.agent_server_uid, uid_t{0});
}

}  // namespace
}  // namespace kv::rpcclient
