// The server's threads: more start while calls hold the ones there are, they
// are reused from call to call, and idle ones end.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "rpcclient/rpcclient.h"
#include "rpcserver/rpcserver.h"
#include "support/rpc_server.h"
#include "support/temp_dir.h"

namespace kv::rpcserver {
namespace {

using common::ValueMap;
using kv::testing::ReadReply;
using kv::testing::SendRequest;

pid_t ThreadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool ThreadAlive(pid_t tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

// Calls that hold until released, and the threads that ran calls.
class Calls {
 public:
  util::Status Hold() {
    std::unique_lock lock(mu_);
    threads_.insert(ThreadID());
    ++held_;
    cv_.notify_all();
    // Bounded only so a broken server fails the test instead of hanging it.
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; })) return util::Fail("never released");
    return {};
  }
  void Quick() {
    std::lock_guard lock(mu_);
    threads_.insert(ThreadID());
  }
  bool WaitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ == n; });
  }
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::set<pid_t> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  std::set<pid_t> threads_;
};

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { common::RegisterTypes(); }

  void Start(ServerOptions options = {}) {
    server_ = std::make_unique<kv::testing::TestServer>(std::move(options));
    server_->Register("Test.Hold", [this](const CallContext&, const ValueMap&, ValueMap&) { return calls_.Hold(); });
    server_->Register("Test.Quick", [this](const CallContext&, const ValueMap& args, ValueMap& reply) {
      calls_.Quick();
      reply = args;
      return util::Status{};
    });
    ASSERT_TRUE(server_->Start(tmp_.File("agent.sock")));
  }
  void TearDown() override { calls_.ReleaseAll(); }

  kv::testing::TempDir tmp_;
  Calls calls_;
  std::unique_ptr<kv::testing::TestServer> server_;
};

TEST_F(ThreadsTest, SlowCallsAtTheBoundStillLeaveAThreadForAnotherConnection) {
  Start();  // 64 calls per connection
  const util::UniqueFd busy(kv::testing::ConnectTo(server_->path()));
  ASSERT_GE(busy.get(), 0);
  for (uint64_t seq = 1; seq <= 64; ++seq) SendRequest(busy.get(), "Test.Hold", seq);
  ASSERT_TRUE(calls_.WaitHeld(64));  // 64 threads held at once

  const util::UniqueFd other(kv::testing::ConnectTo(server_->path()));
  ASSERT_GE(other.get(), 0);
  SendRequest(other.get(), "Test.Quick", 7, {{"n", int64_t{7}}});
  // Bounded only so a starved call fails the test instead of hanging it.
  pollfd p{other.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30'000), 1) << "the quick call waited for the slow ones";
  const common::Message reply = ReadReply(other.get());
  EXPECT_EQ(reply.header.seq, 7u);
  EXPECT_EQ(common::Arg<int64_t>(reply.body, "n"), 7);

  calls_.ReleaseAll();
  std::set<uint64_t> answered;
  for (int i = 0; i < 64; ++i) answered.insert(ReadReply(busy.get()).header.seq);
  EXPECT_EQ(answered.size(), 64u);
  EXPECT_GE(calls_.Threads().size(), 65u);
}

TEST_F(ThreadsTest, CallAfterCallReusesTheSameFewThreads) {
  Start();
  rpcclient::RPCClient client{rpcclient::ClientSettings{}};
  for (int i = 0; i < 100; ++i) {
    auto reply = client.ElevateCall("Test.Quick", {}, server_->path(), rpcclient::CallOptions{});
    ASSERT_TRUE(reply) << reply.error().msg;
  }
  // A thread per connection or per call would have shown a hundred.
  EXPECT_LE(calls_.Threads().size(), 8u);
}

TEST_F(ThreadsTest, IdleThreadsEndDownToOne) {
  Start({.idle_worker_exit = std::chrono::milliseconds(20)});
  const util::UniqueFd conn(kv::testing::ConnectTo(server_->path()));
  ASSERT_GE(conn.get(), 0);
  for (uint64_t seq = 1; seq <= 5; ++seq) SendRequest(conn.get(), "Test.Hold", seq);
  ASSERT_TRUE(calls_.WaitHeld(5));
  calls_.ReleaseAll();
  for (int i = 0; i < 5; ++i) ReadReply(conn.get());

  const std::set<pid_t> used = calls_.Threads();
  ASSERT_EQ(used.size(), 5u);
  const auto alive = [&] { return std::ranges::count_if(used, ThreadAlive); };
  // Bounded only so threads that never end fail the test instead of hanging it.
  for (int wait = 0; wait < 3000 && alive() > 1; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(alive(), 1);

  // The server still answers, on a thread started anew when needed.
  SendRequest(conn.get(), "Test.Quick", 9);
  EXPECT_EQ(ReadReply(conn.get()).header.seq, 9u);
}

}  // namespace
}  // namespace kv::rpcserver
