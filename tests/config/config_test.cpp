#include <cstdlib>

#include <gtest/gtest.h>

#include "config/config.h"

namespace kv::config {
namespace {

TEST(BuildIdentity, TrimsWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimBuildText("240813.0819\n"), "240813.0819");
  EXPECT_EQ(TrimBuildText(" \tClient\r\n"), "Client");
  EXPECT_EQ(TrimBuildText("1.2.2"), "1.2.2");
  EXPECT_EQ(TrimBuildText("\n"), "");
}

TEST(BuildIdentity, CompiledValuesAreTrimmed) {
  EXPECT_EQ(Version(), TrimBuildText(Version()));
  EXPECT_EQ(Build(), TrimBuildText(Build()));
  EXPECT_FALSE(Version().empty());
  EXPECT_EQ(IsEdgeNode(), NodeType() == "EdgeNode");
}

TEST(DevModeRule, OnlyTheExactWordCounts) {
  EXPECT_TRUE(IsDevModeValue("development"));
  EXPECT_FALSE(IsDevModeValue("Development"));
  EXPECT_FALSE(IsDevModeValue("development "));
  EXPECT_FALSE(IsDevModeValue(""));
  EXPECT_FALSE(IsDevModeValue(nullptr));
}

TEST(Paths, DerivedByPlainJoins) {
  EXPECT_EQ(UILogFileFor(nullptr), "/kalvesta-ui.log");
  EXPECT_EQ(UILogFileFor("/home/ann"), "/home/ann/kalvesta-ui.log");
  EXPECT_EQ(ConfigFile(), "/etc/kalvesta/config.json");
  EXPECT_EQ(LogFile(), "/var/log/kalvesta/kalvesta.log");
  EXPECT_EQ(AgentSocket(), "/run/kalvesta/kalvesta-agent.sock");
  EXPECT_EQ(ClientSocket(), "/tmp/kalvesta-client.sock");
  EXPECT_EQ(WgConfigFile(), "/etc/kalvesta/kwg0.conf");
}

TEST(WgInterfaceName, EmptyFallsBackToDefault) {
  EXPECT_EQ(WgInterface(), "kwg0");
  SetWgInterface("");
  EXPECT_EQ(WgInterface(), "kwg0");
  SetWgInterface("kwg9");
  EXPECT_EQ(WgInterface(), "kwg9");
  SetWgInterface("kwg0");
}

TEST(Settings, EnvironmentOverridesDefault) {
  ::unsetenv("KALVESTA_TEST_SETTING");
  EXPECT_EQ(SettingOr("KALVESTA_TEST_SETTING", "fallback"), "fallback");
  ::setenv("KALVESTA_TEST_SETTING", "", 1);
  EXPECT_EQ(SettingOr("KALVESTA_TEST_SETTING", "fallback"), "fallback");
  ::setenv("KALVESTA_TEST_SETTING", "https://127.0.0.1:8443", 1);
  EXPECT_EQ(SettingOr("KALVESTA_TEST_SETTING", "fallback"), "https://127.0.0.1:8443");
  ::unsetenv("KALVESTA_TEST_SETTING");
}

}  // namespace
}  // namespace kv::config
