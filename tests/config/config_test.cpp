#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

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
  EXPECT_EQ(ClientSocket(), UserRuntimeDir() + "/kalvesta-client.sock");
  EXPECT_EQ(WgConfigFile(), "/etc/kalvesta/kwg0.conf");
}

// The desktop program's folder is the first of $XDG_RUNTIME_DIR, the login
// folder and the /tmp fallbacks that no other user can have prepared. Each
// case lays out <t>/xdg, <t>/run (the login folders' root) and <t>/tmp.
TEST(UserRuntimeDir, TakesTheFirstFolderNoOtherUserCouldHavePrepared) {
  namespace fs = std::filesystem;
  const uid_t me = ::getuid();
  const uid_t other = me + 1;  // this test's folders are another user's to it
  const std::string mine = std::to_string(me), others = std::to_string(other);
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, mode_t>> folders;  // made, in order, with their modes
    std::vector<std::pair<std::string, std::string>> links;  // link, target
    const char* xdg;  // relative to the case's folder; nullptr: unset
    uid_t uid;
    std::string want;
  };
  const std::string fallback = "tmp/kalvesta-" + mine, others_fallback = "tmp/kalvesta-" + others;
  std::vector<Case> cases = {
      {"a private XDG_RUNTIME_DIR", {{"xdg", 0700}}, {}, "xdg", me, "xdg"},
      {"XDG_RUNTIME_DIR that others may write", {{"xdg", 0777}, {"run/" + mine, 0700}}, {}, "xdg", me, "run/" + mine},
      {"XDG_RUNTIME_DIR as a link", {{"elsewhere", 0700}, {"run/" + mine, 0700}}, {{"xdg", "elsewhere"}}, "xdg", me,
       "run/" + mine},
      {"the login folder of another user", {{"run/" + others, 0700}}, {}, nullptr, other, others_fallback},
      {"no runtime folder at all", {}, {}, nullptr, me, fallback},
      {"a fallback of ours that others may read", {{fallback, 0755}}, {}, nullptr, me, fallback},
      {"fallbacks taken by another user and by a link", {{others_fallback, 0700}, {"x", 0700}},
       {{others_fallback + "-1", "x"}}, nullptr, other, others_fallback + "-2"},
  };
  Case all_taken{"every fallback taken", {}, {}, nullptr, other, others_fallback};
  for (int i = 0; i < kFallbackRuntimeDirs; ++i)
    all_taken.folders.push_back({i == 0 ? others_fallback : others_fallback + "-" + std::to_string(i), 0700});
  cases.push_back(all_taken);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path root = dir.path();
    fs::create_directories(root / "run");
    fs::create_directories(root / "tmp");
    for (const auto& [folder, mode] : c.folders) {
      fs::create_directories(root / folder);
      ASSERT_EQ(::chmod((root / folder).c_str(), mode), 0);
    }
    for (const auto& [link, target] : c.links) fs::create_directory_symlink(root / target, root / link);
    const std::string xdg = c.xdg ? (root / c.xdg).string() : "";
    EXPECT_EQ(UserRuntimeDirFor(c.xdg ? xdg.c_str() : nullptr, c.uid, (root / "run").string(), (root / "tmp").string()),
              (root / c.want).string());
  }
  // Only an absolute path is taken from the environment.
  EXPECT_EQ(UserRuntimeDirFor("relative", me, "/nonexistent-run", "/nonexistent-tmp"),
            "/nonexistent-tmp/kalvesta-" + mine);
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
