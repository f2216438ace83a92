#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/temp_dir.h"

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


TEST(SettingsFile, ReadsLinesAsTheServiceManagerDoes) {
  using Settings = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ParseSettingsFile("# a comment\n; another\n\nKALVESTA_HUB_HOST=hub.test\n"
                              "  KALVESTA_CA_FILE = /etc/ca.pem  \n"
                              "KALVESTA_EDGE_SITE_NAMES=\"edge.lan  gw.lan\"\n"
                              "KALVESTA_CAMERA_PASSWORD='p\\w \"x\"'\n"
                              "KALVESTA_ADMIN_PASSWORD=\"a\\\"b\"\n"
                              "MODE=\n"),
            (Settings{{"KALVESTA_HUB_HOST", "hub.test"},
                      {"KALVESTA_CA_FILE", "/etc/ca.pem"},
                      {"KALVESTA_EDGE_SITE_NAMES", "edge.lan  gw.lan"},
                      {"KALVESTA_CAMERA_PASSWORD", "p\\w \"x\""},
                      {"KALVESTA_ADMIN_PASSWORD", "a\"b"},
                      {"MODE", ""}}));
  // Lines that are no assignment of a variable are skipped, not fatal.
  EXPECT_EQ(ParseSettingsFile("#KALVESTA_HUB_HOST=x\nnot a setting\n1ABC=x\nA-B=x\n=x\nexport X=1\n"), Settings{});
}

TEST(SettingsFile, TheProcessEnvironmentThenTheFirstFileWin) {
  testing::TempDir dir;
  std::ofstream(dir.File("default")) << "KV_TEST_A=from-default\nKV_TEST_B=from-default\n";
  std::ofstream(dir.File("legacy")) << "KV_TEST_B=from-legacy\nKV_TEST_C=from-legacy\nKV_TEST_D=from-legacy\n";
  ::setenv("KV_TEST_D", "given", 1);
  ::unsetenv("KV_TEST_A");
  ::unsetenv("KV_TEST_B");
  ::unsetenv("KV_TEST_C");
  LoadSettingsFiles({dir.File("missing"), dir.File("default"), dir.File("legacy")});
  EXPECT_STREQ(std::getenv("KV_TEST_A"), "from-default");
  EXPECT_STREQ(std::getenv("KV_TEST_B"), "from-default");
  EXPECT_STREQ(std::getenv("KV_TEST_C"), "from-legacy");
  EXPECT_STREQ(std::getenv("KV_TEST_D"), "given");
  for (const char* name : {"KV_TEST_A", "KV_TEST_B", "KV_TEST_C", "KV_TEST_D"}) ::unsetenv(name);
}

}  // namespace
}  // namespace kv::config
