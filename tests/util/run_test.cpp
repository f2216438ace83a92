// Running outside commands: output, exit status, missing programs, time
// limits, fed input and what the command inherits.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/util.h"

namespace kv::util {
namespace {

using std::chrono::milliseconds;

TEST(RunTest, CapturesOutputAndPassesArgumentsWithoutAShell) {
  auto res = util::Run({"/bin/echo", "hello", "$HOME;", "*", "a  b"});
  ASSERT_TRUE(res.has_value()) << res.error().msg;
  EXPECT_EQ(res->exit_code, 0);
  EXPECT_EQ(res->out, "hello $HOME; * a  b\n");
  EXPECT_EQ(res->err, "");

  auto from_path = util::Run({"sh", "-c", "echo to-out; echo to-err >&2"});
  ASSERT_TRUE(from_path.has_value()) << from_path.error().msg;
  EXPECT_EQ(from_path->out, "to-out\n");
  EXPECT_EQ(from_path->err, "to-err\n");
}

TEST(RunTest, NonZeroExitIsAnErrorButOutputStaysAvailable) {
  const std::vector<std::string> argv{"/bin/sh", "-c", "echo partial; echo '  went wrong  ' >&2; exit 3"};
  auto res = util::Run(argv);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().msg, "/bin/sh -c echo partial; echo '  went wrong  ' >&2; exit 3: exit status 3: went wrong");

  auto raw = RunUnchecked(argv);
  ASSERT_TRUE(raw.has_value()) << raw.error().msg;
  EXPECT_EQ(raw->exit_code, 3);
  EXPECT_EQ(raw->out, "partial\n");
  EXPECT_EQ(raw->err, "  went wrong  \n");
  EXPECT_EQ(Check(argv, *raw).error().msg, res.error().msg);

  auto quiet = util::Run({"/bin/sh", "-c", "exit 1"});
  ASSERT_FALSE(quiet.has_value());
  EXPECT_EQ(quiet.error().msg, "/bin/sh -c exit 1: exit status 1");

  auto killed = RunUnchecked({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exit_code, 128 + 9);
}

TEST(RunTest, MissingProgramIsAnError) {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"kv-no-such-program", "x"}, {"/nonexistent/dir/prog"}}) {
    auto res = util::Run(argv);
    ASSERT_FALSE(res.has_value()) << argv[0];
    EXPECT_NE(res.error().msg.find(argv[0]), std::string::npos) << res.error().msg;
    EXPECT_NE(res.error().msg.find("no such file or directory"), std::string::npos) << res.error().msg;
  }
  EXPECT_FALSE(util::Run({}).has_value());
}

TEST(RunTest, TimeoutKillsTheCommand) {
  const auto start = std::chrono::steady_clock::now();
  auto res = util::Run({"sleep", "5"}, {.timeout = milliseconds(200)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().msg.find("timeout"), std::string::npos) << res.error().msg;
  EXPECT_GE(took, milliseconds(190));
  EXPECT_LT(took, milliseconds(2000));

  // A command holding no pipes is timed out as well.
  const auto start_quiet = std::chrono::steady_clock::now();
  auto quiet = util::Run({"sleep", "5"}, {.capture_stdout = false, .capture_stderr = false, .timeout = milliseconds(200)});
  EXPECT_FALSE(quiet.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start_quiet, milliseconds(2000));

  // A command that ends in time is not affected by the limit.
  auto fast = util::Run({"/bin/echo", "ok"}, {.timeout = milliseconds(5000)});
  ASSERT_TRUE(fast.has_value()) << fast.error().msg;
  EXPECT_EQ(fast->out, "ok\n");
}

TEST(RunTest, LargeInputAndOutputOnBothStreamsDoNotDeadlock) {
  // Far beyond a pipe's capacity in each direction at once.
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i) text += fmt::format("line {}\n", i);
  auto echoed = util::Run({"cat"}, {.timeout = milliseconds(20000), .stdin_text = text});
  ASSERT_TRUE(echoed.has_value()) << echoed.error().msg;
  EXPECT_EQ(echoed->out, text);

  auto both = util::Run({"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"},
                  {.timeout = milliseconds(20000)});
  ASSERT_TRUE(both.has_value()) << both.error().msg;
  EXPECT_EQ(both->out.size(), 300000u);
  EXPECT_EQ(both->err.size(), 300000u);
}

TEST(RunTest, CommandThatStopsReadingInputDoesNotKillTheCaller) {
  const std::string big(1 << 20, 'x');
  auto res = RunUnchecked({"/bin/sh", "-c", "exit 0"}, {.stdin_text = big});
  ASSERT_TRUE(res.has_value()) << res.error().msg;
  EXPECT_EQ(res->exit_code, 0);
}

TEST(RunTest, ChildInheritsOnlyTheStandardStreams) {
  // Opened without close-on-exec on purpose: the runner must close it anyway.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto res = RunUnchecked({"/bin/sh", "-c", fmt::format("test -e /proc/$$/fd/{}", leaked)});
  ::close(leaked);
  ASSERT_TRUE(res.has_value()) << res.error().msg;
  EXPECT_EQ(res->exit_code, 1) << "descriptor " << leaked << " reached the child";

  // Without input to feed, standard input is empty rather than ours.
  auto no_input = util::Run({"cat"}, {.timeout = milliseconds(5000)});
  ASSERT_TRUE(no_input.has_value()) << no_input.error().msg;
  EXPECT_EQ(no_input->out, "");
}

TEST(ProcessTest, ElevationAndSelfPath) {
  auto elevated = IsElevated();
  ASSERT_TRUE(elevated.has_value()) << elevated.error().msg;
  EXPECT_EQ(*elevated, ::getuid() == 0);

  const std::string self = SelfExecutable();
  EXPECT_EQ(self.front(), '/');
  EXPECT_TRUE(self.ends_with("/util_test")) << self;
}

}  // namespace
}  // namespace kv::util
