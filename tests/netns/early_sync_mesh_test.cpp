// A new node on the LAN is reachable from a node already there within
// seconds of its login, although that node syncs only once a minute: the
// newcomer's probes of its identity servers make it sync early.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mesh.h"

namespace kv::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(Mesh, ANewNodeIsReachableSecondsAfterItsLogin) {
  // Both nodes sync every minute instead of every two seconds.
  ASSERT_NO_FATAL_FAILURE(WriteConfig(a_, "alpha", 60));
  ASSERT_NO_FATAL_FAILURE(WriteConfig(b_, "beta", 60));
  a_.agent = StartAgent(a_, "a.log");
  b_.agent = StartAgent(b_, "b.log");
  ASSERT_TRUE(Poll([&] { return AgentAnswers(a_) && AgentAnswers(b_); }, 20s)) << Log("a.log") << Log("b.log");
  // Alpha's loop has made its first sync, before the login: the next is a
  // minute away.
  ASSERT_TRUE(Poll([&] { return Log("a.log").find("sync - not authenticated") != std::string::npos; }, 20s))
      << Log("a.log");

  // Alpha logs in and syncs once, alone in the account.
  ASSERT_EQ(Command(a_, {"login", "ann", "pw-ann"})->out, "ann is authenticated\n");
  ASSERT_TRUE(Poll([&] { return Log("a.log").find("sync - complete - 0 peers") != std::string::npos; }, 20s))
      << Log("a.log");
  ASSERT_TRUE(a_.TunnelUp());

  // Beta joins; alpha's next tick is most of a minute away.
  const auto joined = std::chrono::steady_clock::now();
  ASSERT_EQ(Command(b_, {"login", "ann", "pw-ann"})->out, "ann is authenticated\n");
  auto knows_beta = [&] {
    const models::Config cfg = a_.Stored();
    return cfg.Wireguard.Peers.size() == 1 && cfg.Wireguard.Peers[0].Endpoint == b_.ip + ":51820";
  };
  ASSERT_TRUE(Poll(knows_beta, 15s)) << Log("a.log") << Log("b.log");
  const std::string b_mesh = b_.Stored().Wireguard.SecureIP;
  ASSERT_FALSE(b_mesh.empty());
  bool pinged = false;
  for (int i = 0; i < 10 && !pinged; ++i)
    pinged = a_.node.Exec({"ping", "-c", "1", "-W", "1", b_mesh}, {.timeout = 5s}).has_value();
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - joined).count();
  EXPECT_TRUE(pinged) << "no ping across kwg0 to " << b_mesh;
  EXPECT_LT(took, 30.0);
  EXPECT_NE(Log("a.log").find(fmt::format("identity call from {}", b_.ip)), std::string::npos) << Log("a.log");
  RecordProperty("seconds_from_login_to_ping", fmt::format("{:.1f}", took));
  std::printf("from beta's login to alpha's first ping: %.1f s\n", took);
  // Beta knew alpha from its first download: it asked for no early sync.
  EXPECT_EQ(Log("b.log").find("syncing early"), std::string::npos) << Log("b.log");
}

}  // namespace
}  // namespace kv::testing
