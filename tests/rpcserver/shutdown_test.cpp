// SIGINT and SIGTERM stop the server without ending the process.
#include <csignal>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "rpcserver/rpcserver.h"
#include "support/rpc_server.h"
#include "support/temp_dir.h"

namespace kv::rpcserver {
namespace {

TEST(ShutdownSignals, StopTheServerAndLeaveTheProcessRunning) {
  kv::testing::TempDir tmp;
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    const std::string path = tmp.File("agent.sock");
    Server server;
    ASSERT_TRUE(server.Open(path));
    SignalWatch watch = WatchShutdown(server);
    auto loop = std::async(std::launch::async, [&] { server.Run(); });

    ASSERT_EQ(std::raise(signo), 0);
    // Bounded only so a missed signal fails the test instead of hanging it.
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_LT(kv::testing::ConnectTo(path), 0);
  }
}

TEST(ShutdownSignals, EveryWatcherHearsTheSignalOnceAndDroppedOnesNone) {
  std::promise<int> first, second;
  std::atomic<int> heard = 0, dropped_heard = 0;
  SignalWatch a = WatchShutdownSignals([&](int signo) {
    ++heard;
    first.set_value(signo);
  });
  SignalWatch b = WatchShutdownSignals([&](int signo) {
    ++heard;
    second.set_value(signo);
  });
  {
    SignalWatch dropped = WatchShutdownSignals([&](int) { ++dropped_heard; });
  }
  ASSERT_EQ(std::raise(SIGTERM), 0);
  auto got_first = first.get_future(), got_second = second.get_future();
  ASSERT_EQ(got_first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(got_second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(got_first.get(), SIGTERM);
  EXPECT_EQ(got_second.get(), SIGTERM);

  // A second signal finds the watchers already served; a new watch hears it.
  std::promise<void> later;
  SignalWatch c = WatchShutdownSignals([&](int) { later.set_value(); });
  ASSERT_EQ(std::raise(SIGINT), 0);
  ASSERT_EQ(later.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(heard, 2);
  EXPECT_EQ(dropped_heard, 0);
}

}  // namespace
}  // namespace kv::rpcserver
