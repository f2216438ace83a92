// Calls on one connection: run side by side within a bound, answered by
// sequence number in the order they finish; errors of the channel; hostile
// bytes end only their own connection; the caller's credentials.
#include <grp.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "common/fill.h"
#include "rpcclient/rpcclient.h"
#include "rpcserver/rpcserver.h"
#include "support/rpc_server.h"
#include "support/temp_dir.h"

namespace kv::rpcserver {
namespace {

using common::Message;
using common::ValueMap;
using kv::testing::ReadReply;
using kv::testing::SendRequest;

// Calls that hold until the test lets them go, counting how many run.
class Gate {
 public:
  util::Status Hold(int64_t ticket) {
    std::unique_lock lock(mu_);
    ++running_;
    cv_.notify_all();
    // Bounded only so a broken server fails the test instead of hanging it.
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_.contains(ticket); }))
      return util::Fail("never released");
    --running_;
    return {};
  }
  bool WaitRunning(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return running_ == n; });
  }
  void Release(int64_t ticket) {
    std::lock_guard lock(mu_);
    released_.insert(ticket);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::set<int64_t> released_;
};

class CallsTest : public ::testing::Test {
 protected:
  void SetUp() override { common::RegisterTypes(); }

  // Starts the server and connects one client to it.
  void Connect() {
    server_.Register("Test.Hold", [this](const CallContext&, const ValueMap& args, ValueMap& reply) {
      const int64_t ticket = *common::Arg<int64_t>(args, "ticket");
      reply["ticket"] = ticket;
      return gate_.Hold(ticket);
    });
    server_.Register("Test.Echo", [](const CallContext&, const ValueMap& args, ValueMap& reply) {
      reply = args;
      return util::Status{};
    });
    ASSERT_TRUE(server_.Start(tmp_.File("agent.sock")));
    conn_ = kv::testing::ConnectTo(server_.path());
    ASSERT_GE(conn_, 0);
  }
  void TearDown() override {
    if (conn_ >= 0) ::close(conn_);
  }

  kv::testing::TempDir tmp_;
  Gate gate_;
  kv::testing::TestServer server_{ServerOptions{.max_calls_per_connection = 3}};
  int conn_ = -1;
};

TEST_F(CallsTest, CallsRunSideBySideAndRepliesFollowTheOrderTheyFinish) {
  Connect();
  for (int64_t ticket = 0; ticket < 3; ++ticket) SendRequest(conn_, "Test.Hold", 100 + ticket, {{"ticket", ticket}});
  ASSERT_TRUE(gate_.WaitRunning(3));  // all three at once on one connection

  for (int64_t ticket = 2; ticket >= 0; --ticket) {
    gate_.Release(ticket);
    const Message reply = ReadReply(conn_);
    EXPECT_EQ(reply.header.seq, static_cast<uint64_t>(100 + ticket));
    EXPECT_EQ(reply.header.method, "Test.Hold");
    EXPECT_EQ(common::Arg<int64_t>(reply.body, "ticket"), ticket);
  }
}

TEST_F(CallsTest, ACallBeyondTheBoundWaitsForAFreeSlot) {
  Connect();
  for (int64_t ticket = 0; ticket < 3; ++ticket) SendRequest(conn_, "Test.Hold", ticket, {{"ticket", ticket}});
  ASSERT_TRUE(gate_.WaitRunning(3));
  SendRequest(conn_, "Test.Echo", 9);

  // The quick call must not overtake while every slot is held. Waiting can
  // only miss a fault on a loaded machine, never fail a sound server.
  pollfd p{conn_, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "a fourth call ran beside three";

  gate_.Release(1);
  EXPECT_EQ(ReadReply(conn_).header.seq, 1u);
  EXPECT_EQ(ReadReply(conn_).header.seq, 9u);
  gate_.Release(0);
  gate_.Release(2);
  EXPECT_NE(ReadReply(conn_).header.seq, 9u);
  EXPECT_NE(ReadReply(conn_).header.seq, 9u);
}

TEST_F(CallsTest, ChannelErrorsAnswerTheCallAndKeepTheConnection) {
  Connect();
  struct Case {
    std::string method;
    std::string error;
  };
  const Case cases[] = {
      {"Test.Missing", "rpc: can't find method Test.Missing"},
      {"Other.Echo", "rpc: can't find service Other.Echo"},
      {"NoPoint", "rpc: service/method request ill-formed: NoPoint"},
  };
  uint64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    SendRequest(conn_, c.method, ++seq, {{"x", true}});
    const Message reply = ReadReply(conn_);
    EXPECT_EQ(reply.header.seq, seq);
    EXPECT_EQ(reply.header.error, c.error);
    EXPECT_TRUE(reply.body.empty());
  }

  // A body the server cannot read, under a header it can: answered, not dropped.
  const std::string unknown_type = *common::EncodeFrame({{"Test.Echo", 77, ""}, {{"k", std::string("v")}}});
  std::string bad = unknown_type;
  bad.replace(bad.find("text"), 4, "tixt");
  ASSERT_TRUE(common::WriteFrame(conn_, bad));
  const Message reply = ReadReply(conn_);
  EXPECT_EQ(reply.header.seq, 77u);
  EXPECT_EQ(reply.header.error, "rpc: cannot decode request: common: cannot decode \"k\": unknown type \"tixt\"");

  SendRequest(conn_, "Test.Echo", 78, {{"k", std::string("v")}});
  EXPECT_EQ(ReadReply(conn_).body, (ValueMap{{"k", std::string("v")}}));
}

TEST_F(CallsTest, HostileBytesCloseOnlyTheirOwnConnection) {
  Connect();
  const std::string cases[] = {
      std::string("\xff\xff\xff\xff", 4),        // far above the frame limit
      std::string("\x00\x00\x00\x00", 4),        // empty frame
      std::string("\x00\x00\x00\x03\xc1\xc1\xc1", 7),  // not MessagePack
      std::string("\x00\x00\x00\x01\x91", 5) + std::string(1, '\x91'),  // cut inside a document
      std::string("\x00\x00\x00\x03\x93\xc0\xc0\xc0", 8),  // MessagePack, but no header
  };
  for (const std::string& bytes : cases) {
    const util::UniqueFd hostile(kv::testing::ConnectTo(server_.path()));
    ASSERT_GE(hostile.get(), 0);
    ASSERT_TRUE(common::WriteFrame(hostile.get(), bytes));
    EXPECT_TRUE(kv::testing::ClosedByServer(hostile.get()));
  }
  SendRequest(conn_, "Test.Echo", 5, {{"alive", true}});
  EXPECT_EQ(ReadReply(conn_).header.seq, 5u);
}

TEST_F(CallsTest, RepliesCarryRecordsWithEveryField) {
  Connect();
  const ValueMap state = {
      {"Peers", common::testing::Filled<std::vector<models::Peer>>()},
      {"WgPeers", common::testing::Filled<models::WgPeerMap>()},
      {"LastContact", util::Time::FromUnix(1723530000, 123456789, -4 * 3600)},
      {"Config", common::testing::Filled<models::Config>()},
  };
  auto reply = rpcclient::RPCClient().ElevateCall("Test.Echo", state, server_.path(), rpcclient::CallOptions{});
  ASSERT_TRUE(reply) << reply.error().msg;
  EXPECT_EQ(*reply, state);
}

TEST_F(CallsTest, HandlerSeesTheCallersCredentials) {
  std::optional<CallContext> seen;
  server_.Register("Test.Who", [&](const CallContext& caller, const ValueMap&, ValueMap&) {
    seen = caller;
    return util::Status{};
  });
  Connect();
  SendRequest(conn_, "Test.Who", 1);
  EXPECT_EQ(ReadReply(conn_).header.error, "");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->known);
  EXPECT_EQ(seen->uid, ::getuid());
  EXPECT_EQ(seen->gid, ::getgid());
  EXPECT_EQ(seen->pid, ::getpid());
  EXPECT_EQ(seen->Privileged(), ::getuid() == 0);
}

// The rule behind the methods that change state.
TEST(CallContext, PrivilegedMeansRootOrAMemberOfTheGroup) {
  const group* existing = ::getgrgid(::getgid());
  ASSERT_NE(existing, nullptr);
  const std::string name = existing->gr_name;
  const gid_t member = existing->gr_gid;
  const gid_t other = member + 4242;

  struct Case {
    const char* what;
    CallContext caller;
    std::string group;
    bool privileged;
  };
  const Case cases[] = {
      {"root", {true, 0, other, 1, {}}, "no-such-group-kv", true},
      {"primary group", {true, 1000, member, 1, {}}, name, true},
      {"supplementary group", {true, 1000, other, 1, {other + 1, member}}, name, true},
      {"not a member", {true, 1000, other, 1, {other + 1}}, name, false},
      {"group does not exist", {true, 1000, member, 1, {member}}, "no-such-group-kv", false},
      {"no credentials", {false, 0, member, 0, {member}}, name, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.caller.Privileged(c.group), c.privileged) << c.what;
}

}  // namespace
}  // namespace kv::rpcserver
