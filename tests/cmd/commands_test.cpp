#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "commands.h"
#include "config/config.h"
#include "support/temp_dir.h"

namespace kv::cmd {
namespace {

struct Outcome {
  int status;
  std::string out, err;
};

Outcome RunWords(std::vector<std::string> args) {
  std::ostringstream out, err;
  args.insert(args.begin(), "kalvesta");
  const int status = RunCommand(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(Commands, VersionPrintsReleaseAndBuild) {
  EXPECT_EQ(VersionText(), "Kalvesta Agent v" + config::Version() + " b" + config::Build() + "\n");
  for (const char* word : {"version", "VERSION", "Version"}) {
    const Outcome o = RunWords({word});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, VersionText());
  }
}

TEST(Commands, UnknownWordsShowTheUsageScreenWithStatusTwo) {
  for (const char* word : {"frobnicate", "--helpme", "\x01\x02", "--jsons"}) {
    const Outcome o = RunWords({word});
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.err.starts_with(std::string("Kalvesta Network Status\n\n*** invalid command ") + word + "\n\n"))
        << o.err;
    EXPECT_EQ(o.out, "");
  }
}

TEST(Commands, HelpWordsPrintTheUsageOnStandardOutputAndSucceed) {
  for (const char* word : {"help", "-h", "--help", "HELP", "--Help"}) {
    const Outcome o = RunWords({word});
    EXPECT_EQ(o.status, 0) << word;
    EXPECT_TRUE(o.out.starts_with("Kalvesta Network Status\nusage: kalvesta <commands>")) << word << ":\n" << o.out;
    EXPECT_TRUE(o.out.ends_with("* Requires elevated privileges\n\n")) << word;
    EXPECT_EQ(o.err, "") << word;
  }
}

TEST(Commands, JsonStandsAnywhereAmongTheStatusWords) {
  const struct {
    std::vector<std::string> words;
    std::optional<StatusRequest> request;
  } cases[] = {
      {{}, StatusRequest{false, ""}},
      {{"status"}, StatusRequest{false, ""}},
      {{"STAT", "nas"}, StatusRequest{false, "nas"}},
      {{"status", "nas", "extra"}, StatusRequest{false, "nas"}},
      {{"status", "--json"}, StatusRequest{true, ""}},
      {{"status", "nas", "--json"}, StatusRequest{true, "nas"}},
      {{"status", "--json", "nas"}, StatusRequest{true, "nas"}},
      {{"--json", "status"}, StatusRequest{true, ""}},
      {{"--json", "stat", "nas"}, StatusRequest{true, "nas"}},
      {{"--JSON"}, StatusRequest{true, ""}},
      {{"about"}, std::nullopt},
      {{"about", "--json"}, std::nullopt},
      {{"--json", "about"}, std::nullopt},
      {{"nas", "--json"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"kalvesta"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const auto got = ParseStatusRequest(args);
    const std::string typed = ::testing::PrintToString(c.words);
    ASSERT_EQ(got.has_value(), c.request.has_value()) << typed;
    if (!got) continue;
    EXPECT_EQ(got->json, c.request->json) << typed;
    EXPECT_EQ(got->search, c.request->search) << typed;
  }
}

TEST(Commands, PrivilegedWordsAreTheRootOnesAndNotTheirAliases) {
  for (const char* word : {"run", "set", "wg1", "wg", "wgw", "wgf", "sync", "install", "uninstall",
                           "configserver", "reset", "check", "agent", "relay", "loglevel", "config"})
    EXPECT_TRUE(IsPrivilegedWord(word)) << word;
  for (const char* word : {"", "status", "relays", "tunnel", "tunnels", "settings", "log", "RUN", "help"})
    EXPECT_FALSE(IsPrivilegedWord(word)) << word;
}

TEST(Commands, LogLineCountFallsBackToTen) {
  const std::vector<std::pair<std::string, int>> cases{
      {"25", 25}, {"0", 0}, {"", 10}, {"many", 10}, {"12x", 10}, {"-3", 10}, {"99999999999999", 10}};
  for (const auto& [word, count] : cases) EXPECT_EQ(LogLineCount(word), count) << word;
}

TEST(Commands, ResetEmptiesFoldersAndRemovesOnlyOurSockets) {
  kv::testing::TempDir dir;
  const std::string conf = dir.File("conf"), logs = dir.File("logs"), tmp = dir.File("tmp");
  for (const std::string& sub : {conf + "/nested/deeper", logs, tmp}) std::filesystem::create_directories(sub);
  for (const std::string& file : {conf + "/config.json", conf + "/nested/deeper/x", logs + "/kalvesta.log",
                                   tmp + "/kalvesta-agent.sock", tmp + "/kalvesta-client.sock", tmp + "/other"})
    kv::testing::WriteText(file, "x");
  std::ostringstream out;
  ResetFiles({conf, logs, dir.File("missing")}, tmp, out);
  EXPECT_TRUE(std::filesystem::is_empty(conf));
  EXPECT_TRUE(std::filesystem::is_empty(logs));
  EXPECT_TRUE(std::filesystem::exists(tmp + "/other"));
  EXPECT_FALSE(std::filesystem::exists(tmp + "/kalvesta-agent.sock"));
  EXPECT_EQ(out.str(), "open " + dir.File("missing") + ": no such file or directory\n");
}

// The file as it is; one that does not end its last line (the agent writes
// it so) gets a line feed, so that the shell's prompt starts a line.
TEST(Commands, ConfigCopiesTheFileAndEndsItsLastLine) {
  kv::testing::TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"{\n  \"Username\": \"ann\"\n}\n\x01 no newline", "{\n  \"Username\": \"ann\"\n}\n\x01 no newline\n"},
      {"{\n}", "{\n}\n"},
      {"{\n}\n", "{\n}\n"},
      {"", ""},
  };
  for (const auto& [bytes, shown] : cases) {
    kv::testing::WriteText(dir.File("config.json"), bytes);
    std::ostringstream out;
    EXPECT_TRUE(PrintConfigFile(dir.File("config.json"), out).has_value());
    EXPECT_EQ(out.str(), shown);
  }
}

TEST(Commands, ConfigOfAMissingFileIsAFailure) {
  kv::testing::TempDir dir;
  std::ostringstream out;
  auto printed = PrintConfigFile(dir.File("missing.json"), out);
  ASSERT_FALSE(printed.has_value());
  EXPECT_EQ(printed.error().msg, "open " + dir.File("missing.json") + ": no such file or directory");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace kv::cmd
