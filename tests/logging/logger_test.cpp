// The process-wide logger: filtering, file logging, whole lines, fatal exits.
#include <csignal>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "logging/test_support.h"

namespace kv::logging {
namespace {

using testing::CurrentUmask;
using testing::Lines;
using testing::Mode;
using testing::ReadText;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

const std::regex kLine(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (.*))");

// Messages of lines in the plain form; a line in any other form fails the test.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> msgs;
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kLine)) << "not a plain line: " << line;
    msgs.push_back(m.size() == 3 ? m[2].str() : line);
  }
  return msgs;
}

std::string StampNow() { return TsMsgFormatter::Format(util::Time::Now(), "").substr(0, 19); }

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetToDefault(); }
  void TearDown() override { ResetToDefault(); }

  testing::TempDir tmp_;
};

TEST_F(LoggerTest, DefaultGoesToStderrAtInfoAndFollowsLevelChanges) {
  CaptureStdout();
  CaptureStderr();
  Debug("hidden-debug");
  Info("shown-info {}", 1);
  Warn("shown-warn");
  SetLevel(Level::Debug);
  Debug("shown-debug");
  Trace("hidden-trace");
  SetLevel(Level::Error);
  Warn("hidden-warn");
  Error("shown-error");
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(GetCapturedStdout(), "");

  for (const char* shown : {"shown-info 1", "shown-warn", "shown-debug", "shown-error"})
    EXPECT_NE(err.find(shown), std::string::npos) << shown;
  for (const char* hidden : {"hidden-debug", "hidden-trace", "hidden-warn"})
    EXPECT_EQ(err.find(hidden), std::string::npos) << hidden;
  // The library's own form names the level, unlike the plain line form.
  EXPECT_NE(err.find("[info] shown-info 1"), std::string::npos) << err;
}

TEST_F(LoggerTest, EnableLoggingCreatesFolderAndWritesStdoutAndFile) {
  const auto dir = tmp_.path() / "var" / "log";
  const auto path = (dir / "kalvesta.log").string();

  CaptureStderr();
  CaptureStdout();
  const std::string before = StampNow();
  EnableLogging(path, Level::Info);
  Info("sync - starting");
  Debug("not at info");
  const std::string after = StampNow();
  DisableFileLogging();
  Info("after disable");
  const std::string out = GetCapturedStdout();
  const std::string err = GetCapturedStderr();

  EXPECT_NE(err.find("Creating " + path), std::string::npos) << err;
  EXPECT_EQ(Mode(dir), 0755u & ~CurrentUmask());
  EXPECT_EQ(Mode(path), 0600u);

  const std::string file = ReadText(path);
  const std::vector<std::string> want = {"Logging 'info' to " + path, "sync - starting"};
  EXPECT_EQ(Messages(file), want);
  auto with_disabled = want;
  with_disabled.push_back("after disable");
  EXPECT_EQ(Messages(out), with_disabled);

  // Stamps are local time (the tests run in a zone away from UTC).
  for (const std::string& line : Lines(file)) {
    EXPECT_GE(line.substr(0, 19), before);
    EXPECT_LE(line.substr(0, 19), after);
  }
}

TEST_F(LoggerTest, ExistingFileIsAppendedAndKeepsItsPermissions) {
  const auto path = (tmp_.path() / "kalvesta.log").string();
  testing::WriteText(path, "earlier line\n");
  ::chmod(path.c_str(), 0644);

  CaptureStdout();
  EnableLogging(path, Level::Debug);
  Debug("debug now shown");
  GetCapturedStdout();

  const std::string file = ReadText(path);
  ASSERT_TRUE(file.starts_with("earlier line\n")) << file;
  const std::vector<std::string> want = {"Logging 'debug' to " + path, "debug now shown"};
  EXPECT_EQ(Messages(file.substr(13)), want);
  EXPECT_EQ(Mode(path), 0644u);
}

TEST_F(LoggerTest, UncreatableFolderIsReportedAndLinesStillReachStdout) {
  testing::WriteText(tmp_.path() / "blocker", "a file, not a folder\n");
  const auto path = (tmp_.path() / "blocker" / "logs" / "kalvesta.log").string();

  CaptureStderr();
  CaptureStdout();
  EnableLogging(path, Level::Info);
  Info("first");
  Info("second");
  const std::string out = GetCapturedStdout();
  const std::string err = GetCapturedStderr();

  EXPECT_NE(err.find("Creating " + path), std::string::npos) << err;
  EXPECT_NE(err.find("Failed to get log file: "), std::string::npos) << err;
  const std::vector<std::string> want = {"Logging 'info' to " + path, "first", "second"};
  EXPECT_EQ(Messages(out), want);
  // The broken file is reported once, not for every line.
  size_t reports = 0;
  for (size_t at = 0; (at = err.find("Failed to write to log", at)) != std::string::npos; ++at)
    ++reports;
  EXPECT_EQ(reports, 1u) << err;
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const auto path = (tmp_.path() / "kalvesta.log").string();
  const std::string padding(150, 'x');

  CaptureStdout();
  EnableLogging(path, Level::Info);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int n = 0; n < kLines; ++n) Info("worker {} line {} {}", t, n, padding);
      });
    }
    // Level changes race with the writers; info lines stay enabled throughout.
    for (int i = 0; i < 100; ++i) SetLevel(i % 2 ? Level::Info : Level::Trace);
  }
  SetLevel(Level::Info);
  const std::string out = GetCapturedStdout();

  const std::regex worker_line(R"(worker (\d+) line (\d+) (x+))");
  for (const std::string& text : {ReadText(path), out}) {
    std::vector<int> next(kThreads, 0);
    for (const std::string& msg : Messages(text)) {
      if (msg.starts_with("Logging '")) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(msg, m, worker_line)) << msg;
      ASSERT_EQ(m[3].length(), 150);
      const int t = std::stoi(m[1]);
      EXPECT_EQ(std::stoi(m[2]), next[t]++) << "lines of one thread out of order";
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
  }
}

using LoggerDeathTest = LoggerTest;

TEST_F(LoggerDeathTest, FatalWritesTheLineAndExitsWithOne) {
  EXPECT_EXIT(Fatal("cannot go on: {}", "disk full"), ::testing::ExitedWithCode(1),
              "cannot go on: disk full");
  // Even when the level hides the line, the process ends.
  SetLevel(Level::Panic);
  EXPECT_EXIT(Fatal("hidden"), ::testing::ExitedWithCode(1), "");
}

TEST_F(LoggerDeathTest, FatalLineReachesTheFileBeforeExit) {
  const auto path = (tmp_.path() / "kalvesta.log").string();
  CaptureStdout();
  EnableLogging(path, Level::Info);
  GetCapturedStdout();
  CaptureStdout();
  EXPECT_EXIT(Fatal("last words"), ::testing::ExitedWithCode(1), "");
  GetCapturedStdout();
  EXPECT_EQ(Messages(ReadText(path)).back(), "last words");
}

TEST_F(LoggerDeathTest, PanicWritesTheLineAndAborts) {
  EXPECT_EXIT(Log(Level::Panic, "broken invariant"), ::testing::KilledBySignal(SIGABRT),
              "broken invariant");
}

}  // namespace
}  // namespace kv::logging
