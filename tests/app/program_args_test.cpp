// kalvesta-ui's arguments: --help prints the usage and ends, a wrong word is
// refused, and neither starts the program, which would make its log in the
// home folder and its lock in the runtime folder.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "util/util.h"

namespace kv::testing {
namespace {

TEST(DesktopProgramArguments, HelpPrintsTheUsageAndTouchesNothing) {
  const std::string program = std::string(KV_BINARY_DIR) + "/app/kalvesta-ui";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_starts, err_has;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: kalvesta-ui", ""},
      {{"-h"}, 0, "Usage: kalvesta-ui", ""},
      {{"--bogus"}, 2, "", "unknown argument: --bogus"},
      {{"--help", "extra"}, 2, "", "unknown argument: extra"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    TempDir home, runtime;
    std::vector<std::string> argv = {"env", "-i", "HOME=" + home.path().string(),
                                     "XDG_RUNTIME_DIR=" + runtime.path().string(), program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto ran = util::RunUnchecked(argv, {.timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(ran.has_value()) << ran.error().msg;
    EXPECT_EQ(ran->exit_code, c.status) << ran->err;
    EXPECT_TRUE(ran->out.starts_with(c.out_starts)) << ran->out;
    if (c.err_has.empty()) EXPECT_EQ(ran->err, "");
    else EXPECT_NE(ran->err.find(c.err_has), std::string::npos) << ran->err;
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "the log was made";
    EXPECT_TRUE(std::filesystem::is_empty(runtime.path())) << "the lock was made";
  }
}

}  // namespace
}  // namespace kv::testing
