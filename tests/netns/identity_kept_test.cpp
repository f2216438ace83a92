// A command that only reads never replaces the node's identity: with the
// agent running and logged in, a configuration file that went missing or
// broken is left to the agent, and the node stays logged in with its keys.
#include <gtest/gtest.h>

#include "mesh.h"

namespace kv::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(Mesh, ACommandNeverReplacesTheRunningAgentsConfiguration) {
  WriteConfig(a_, "alpha");
  a_.agent = StartAgent(a_, "a.log");
  ASSERT_TRUE(Poll([&] { return AgentAnswers(a_); }, 20s)) << Log("a.log");
  ASSERT_TRUE(Command(a_, {"login", "ann", "pw-ann"}).has_value());
  ASSERT_TRUE(Poll([&] { return a_.TunnelUp() && a_.Stored().Authenticated; }, 20s)) << Log("a.log");
  const std::string key = a_.Stored().Wireguard.PrivateKey;
  ASSERT_FALSE(key.empty());

  for (const char* damage : {"rm -f /etc/kalvesta/config.json", "echo '{broken' > /etc/kalvesta/config.json"}) {
    SCOPED_TRACE(damage);
    ASSERT_TRUE(a_.node.Exec({"sh", "-c", damage}).has_value());
    auto version = Command(a_, {"version"});
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->exit_code, 0);
    // Whatever is on disk now is the damage or the agent's own save.
    const std::string on_disk = a_.node.Read("/etc/kalvesta/config.json");
    if (on_disk != "{broken\n" && !on_disk.empty()) EXPECT_EQ(a_.Stored().Wireguard.PrivateKey, key) << on_disk;
    // Syncs go on with the node's own keys and account, the tunnel up.
    EXPECT_TRUE(Poll([&] { return a_.Stored().Wireguard.PrivateKey == key; }, 20s)) << Log("a.log");
    EXPECT_TRUE(a_.Stored().Authenticated);
    std::this_thread::sleep_for(3s);  // past a sync interval
    EXPECT_TRUE(a_.TunnelUp()) << Log("a.log");
    EXPECT_TRUE(a_.Stored().Authenticated);
  }
}

}  // namespace
}  // namespace kv::testing
