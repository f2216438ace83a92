// The client: a missing or dead server is reported quietly, other failures
// are logged and wrapped, and nothing reaches an agent socket served by
// anyone but the expected user.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>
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

// A raw listener at path that accepts nothing by itself: one connection fits
// in its backlog, a further one waits.
int RawListener(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd, 0), 0);
  return fd;
}

// A call with a time limit and a reply bound, as the agent's notices to the
// desktop program are made, ends in time whatever the listener does and
// never reads more of a reply than its bound.
TEST_F(ClientTest, ABoundedCallEndsInTimeWhateverTheListenerDoes) {
  constexpr auto kLimit = std::chrono::milliseconds(250);
  const CallOptions bounded{.timeout = kLimit, .max_reply = 256};
  enum class Listener { Silent, Full, Boastful };
  struct Case {
    const char* name;
    Listener kind;
    std::string error;
  };
  const Case cases[] = {
      {"takes the call and never answers", Listener::Silent, "i/o timeout"},
      {"never accepts, its backlog full", Listener::Full, "i/o timeout"},
      {"announces a reply beyond the bound", Listener::Boastful,
       "rpc: a reply of 1048576 bytes is more than the 256 this call reads"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp_.File(fmt::format("silent-{}.sock", n++));
    const util::UniqueFd listener(RawListener(path));
    const util::UniqueFd filler(c.kind == Listener::Full ? testing::ConnectTo(path) : -1);
    std::jthread boaster;
    if (c.kind == Listener::Boastful)
      boaster = std::jthread([fd = listener.get()] {
        const util::UniqueFd conn(::accept(fd, nullptr, nullptr));
        (void)common::ReadFrame(conn.get());
        const char prefix[] = {0, 16, 0, 0};  // 1 MiB to come, and nothing comes
        (void)common::WriteFrame(conn.get(), std::string_view(prefix, sizeof prefix));
        char rest;
        (void)::recv(conn.get(), &rest, 1, 0);  // until the caller hangs up
      });
    const auto start = std::chrono::steady_clock::now();
    auto got = ClientWithAgentUser(0).ElevateCall("App.ConfigChanged", {}, path, bounded);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().msg.find(c.error), std::string::npos) << got.error().msg;
    EXPECT_LT(took, kLimit + std::chrono::milliseconds(250));
  }

  // A desktop program that answers is heard as before.
  testing::TestServer app;
  app.Register("App.ConfigChanged", [](const auto&, const common::ValueMap&, common::ValueMap&) { return util::Status{}; });
  ASSERT_TRUE(app.Start(tmp_.File("client.sock")));
  auto heard = ClientWithAgentUser(0).ElevateCallApp("App.ConfigChanged", {});
  EXPECT_TRUE(heard) << heard.error().msg;
}

TEST(DefaultClientSettings, UseTheProductSocketsAndARootAgent) {
  const ClientSettings settings = DefaultClientSettings();
  EXPECT_EQ(settings.agent_socket, config::AgentSocket());
  EXPECT_EQ(settings.app_socket, config::ClientSocket());
  EXPECT_EQ(settings.agent_server_uid, uid_t{0});
}

}  // namespace
}  // namespace kv::rpcclient
