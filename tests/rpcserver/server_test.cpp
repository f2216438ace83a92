// The server's socket: start over a stale file, open to every user, removed
// at stop, with the log lines of its file handling.
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "rpcclient/rpcclient.h"
#include "rpcserver/rpcserver.h"
#include "support/rpc_server.h"
#include "support/temp_dir.h"

namespace kv::rpcserver {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
namespace fs = std::filesystem;

template <class Fn>
std::string LoggedDuring(Fn&& fn) {
  logging::ResetToDefault();
  logging::SetLevel(logging::Level::Debug);
  CaptureStderr();
  fn();
  std::string logged = GetCapturedStderr();
  logging::ResetToDefault();
  return logged;
}

util::Status Echo(const CallContext&, const common::ValueMap& args, common::ValueMap& reply) {
  reply = args;
  return {};
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { common::RegisterTypes(); }

  util::Result<common::ValueMap> Call(const std::string& path, const std::string& method,
                                      const common::ValueMap& args = {}) {
    return rpcclient::RPCClient().ElevateCall(method, args, path, rpcclient::CallOptions{});
  }

  kv::testing::TempDir tmp_;
};

TEST_F(ServerTest, StartsOverAStaleSocketAndOpensItToEveryUser) {
  const std::string path = tmp_.File("agent.sock");
  kv::testing::MakeStaleSocket(path);
  const mode_t old_mask = ::umask(077);  // the mode must not depend on the umask
  kv::testing::TestServer server;
  server.Register("Daemon.Echo", Echo);
  std::string logged = LoggedDuring([&] { ASSERT_TRUE(server.Start(path)); });
  ::umask(old_mask);

  EXPECT_NE(logged.find("Starting RpcAgentServer on " + path + "..."), std::string::npos) << logged;
  EXPECT_TRUE(fs::is_socket(path));
  EXPECT_EQ(kv::testing::Mode(path), 0666u);
  auto reply = Call(path, "Daemon.Echo", {{"n", int64_t{7}}});
  ASSERT_TRUE(reply) << reply.error().msg;
  EXPECT_EQ(common::Arg<int64_t>(*reply, "n"), 7);
}

TEST_F(ServerTest, StopRemovesTheSocketAndRefusesNewConnectionsWhileOpenOnesGoOn) {
  const std::string path = tmp_.File("agent.sock");
  kv::testing::TestServer server;
  server.Register("Daemon.Echo", Echo);
  ASSERT_TRUE(server.Start(path));
  const util::UniqueFd open_conn(kv::testing::ConnectTo(path));
  ASSERT_GE(open_conn.get(), 0);
  kv::testing::SendRequest(open_conn.get(), "Daemon.Echo", 3);  // accepted and served
  ASSERT_EQ(kv::testing::ReadReply(open_conn.get()).header.seq, 3u);

  server.Stop();  // returns once the accept loop has ended
  EXPECT_FALSE(fs::exists(path));
  auto refused = Call(path, "Daemon.Echo");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().msg.find("no such file or directory"), std::string::npos) << refused.error().msg;

  kv::testing::SendRequest(open_conn.get(), "Daemon.Echo", 4, {{"still", true}});
  const common::Message reply = kv::testing::ReadReply(open_conn.get());
  EXPECT_EQ(reply.header.seq, 4u);
  EXPECT_EQ(common::Arg<bool>(reply.body, "still"), true);
}

TEST_F(ServerTest, StopBeforeRunEndsTheLoopAtOnce) {
  Server server;
  const std::string path = tmp_.File("agent.sock");
  server.Stop();
  ASSERT_TRUE(server.Open(path));
  server.Run();
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ServerTest, StopLeavesASocketThatAnotherServerMadeSince) {
  const std::string path = tmp_.File("agent.sock");
  kv::testing::TestServer first, second;
  first.Register("Daemon.Echo", Echo);
  second.Register("Daemon.Echo", Echo);
  ASSERT_TRUE(first.Start(path));
  ASSERT_TRUE(second.Start(path));  // a new run takes the path over
  first.Stop();
  EXPECT_TRUE(Call(path, "Daemon.Echo"));
}

TEST_F(ServerTest, OpenFailureIsTheLineToLog) {
  Server server;
  const std::string path = tmp_.File("missing-dir/agent.sock");
  auto opened = server.Open(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().msg, "Error listening on " + path + ": bind: no such file or directory");
}

TEST_F(ServerTest, RemoveSocketFileLogsWhatFailed) {
  kv::testing::WriteText(tmp_.File("plain"), "x");
  kv::testing::WriteText(tmp_.File("file"), "x");
  fs::create_directory(tmp_.File("dir"));
  struct Case {
    std::string path;
    const char* logged;  // nullptr: removed or absent, nothing said
  };
  const Case cases[] = {
      {tmp_.File("absent.sock"), nullptr},
      {tmp_.File("plain"), nullptr},
      {tmp_.File("dir"), "Error removing socket file: remove "},
      {tmp_.File("file") + "/x.sock", "Error checking socket file: lstat "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    util::Status removed;
    const std::string logged = LoggedDuring([&] { removed = RemoveSocketFile(c.path); });
    EXPECT_EQ(removed.has_value(), c.logged == nullptr);
    if (c.logged == nullptr) {
      EXPECT_EQ(logged, "");
      EXPECT_FALSE(fs::exists(c.path));
    } else {
      EXPECT_NE(logged.find(c.logged + c.path + ": "), std::string::npos) << logged;
      EXPECT_NE(logged.find(removed.error().msg), std::string::npos) << logged;
    }
  }
}

TEST_F(ServerTest, RegisterTakesEachServiceMethodOnce) {
  Server server;
  EXPECT_TRUE(server.Register("Daemon.Echo", Echo));
  for (const char* bad : {"Daemon.Echo", "Echo", ".Echo", "Daemon.", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(server.Register(bad, Echo));
  }
  EXPECT_FALSE(server.Register("Daemon.Other", nullptr));
}

// The same calls over TCP, as the node identity probe makes them; such
// callers carry no credentials and are never privileged.
TEST_F(ServerTest, AdoptedTcpListenerServesCallsWithoutCredentials) {
  sockaddr_in addr{};
  const int listener = kv::testing::LoopbackListener(addr);
  ASSERT_GE(listener, 0);

  Server server;
  std::optional<CallContext> seen;
  ASSERT_TRUE(server.Register("IdServer.Probe", [&](const CallContext& caller, const auto&, auto&) {
    seen = caller;
    return util::Status{};
  }));
  ASSERT_TRUE(server.Adopt(listener));
  std::jthread loop([&] { server.Run(); });

  const util::UniqueFd conn(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(conn.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(rpcclient::CallOnConnection(conn.get(), "IdServer.Probe", {}));
  auto unknown = rpcclient::CallOnConnection(conn.get(), "IdServer.Identify", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().msg, "rpc: can't find method IdServer.Identify");
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->known);
  EXPECT_FALSE(seen->Privileged());

  server.Stop();
}

// Sockets given a receive timeout (the node identity server's listener sets
// one) drop a caller that sends nothing, as a blocking read would time out.
TEST_F(ServerTest, ReceiveTimeoutOfTheListenerDropsSilentCallers) {
  sockaddr_in addr{};
  const int listener = kv::testing::LoopbackListener(addr);
  ASSERT_GE(listener, 0);
  const timeval limit{0, 100'000};
  ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  Server server;
  ASSERT_TRUE(server.Register("IdServer.Echo", Echo));
  ASSERT_TRUE(server.Adopt(listener));
  std::jthread loop([&] { server.Run(); });

  const util::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Bounded only so a connection that is never dropped fails the test instead of hanging it.
  pollfd p{silent.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30'000), 1);
  EXPECT_TRUE(kv::testing::ClosedByServer(silent.get()));
  server.Stop();
}

}  // namespace
}  // namespace kv::rpcserver
