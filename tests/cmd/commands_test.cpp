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

TEST(Commands, UnknownWordsAreRefusedWithStatusTwo) {
  for (const char* word : {"set", "frobnicate", "--help", "\x01\x02"}) {
    const Outcome o = RunWords({word});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, std::string("invalid command ") + word + "\n");
    EXPECT_EQ(o.out, "");
  }
}

TEST(Commands, ConfigCopiesTheFileUnchanged) {
  kv::testing::TempDir dir;
  const std::string bytes = "{\n  \"Username\": \"ann\"\n}\n\x01 no newline";
  kv::testing::WriteText(dir.File("config.json"), bytes);
  std::ostringstream out;
  PrintConfigFile(dir.File("config.json"), out);
  EXPECT_EQ(out.str(), bytes);
}

TEST(Commands, ConfigOfAMissingFilePrintsTheErrors) {
  kv::testing::TempDir dir;
  std::ostringstream out;
  PrintConfigFile(dir.File("missing.json"), out);
  EXPECT_EQ(out.str().substr(0, out.str().find('\n')),
            "open " + dir.File("missing.json") + ": no such file or directory");
}

}  // namespace
}  // namespace kv::cmd
