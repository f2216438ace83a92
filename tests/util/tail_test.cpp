// Log tail and follow over files in a temp folder.
#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <limits>

#include <gtest/gtest.h>

#include "test_support.h"
#include "util/util.h"

namespace kv::util {
namespace {

using std::chrono::milliseconds;
using testing::AppendText;
using testing::SyncSink;
using testing::TempDir;
using testing::WriteText;
using Lines = std::vector<std::string>;

class TailFileTest : public ::testing::Test {
 protected:
  // Writes the text to a file and tails it, failing on any printed error.
  Lines Tail(const std::string& text, int n) {
    WriteText(file_, text);
    std::ostringstream errors;
    Lines got = TailFile(file_, n, errors);
    EXPECT_EQ(errors.str(), "");
    return got;
  }

  TempDir dir_;
  std::string file_ = (dir_.path() / "app.log").string();
};

// N lines are the last N lines, whether or not the file ends in a line feed.
TEST_F(TailFileTest, LastNLines) {
  struct Case {
    std::string text;
    int n;
    Lines want;
  } cases[] = {
      {"one\ntwo\nthree\n", 2, {"two\n", "three\n"}},
      {"one\ntwo\nthree\n", 3, {"one\n", "two\n", "three\n"}},
      {"one\ntwo\nthree\n", 10, {"one\n", "two\n", "three\n"}},
      {"one\ntwo\nthree\n", 1, {"three\n"}},
      {"one\ntwo", 2, {"one\n", "two"}},
      {"one\ntwo", 1, {"two"}},
      {"a\n\n\nb\n", 3, {"\n", "\n", "b\n"}},
      {"\n", 1, {"\n"}},
      {"one\n", std::numeric_limits<int>::max(), {"one\n"}},
      {"", 5, {}},
      {"one\ntwo\nthree\n", 0, {}},
      {"one\ntwo\nthree\n", -1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tail(c.text, c.n), c.want) << '"' << c.text << "\" n=" << c.n;
}

TEST_F(TailFileTest, ScanCrossesBlockBoundaries) {
  // 20 lines of 150 bytes, then 2000 bytes without a line feed: 5000 bytes.
  std::string text;
  Lines lines;
  for (int i = 1; i <= 20; ++i) {
    lines.push_back(fmt::format("line {:02d} {}\n", i, std::string(141, 'x')));
    text += lines.back();
  }
  const std::string unterminated(2000, 'z');
  text += unterminated;
  ASSERT_EQ(text.size(), 5000u);
  EXPECT_EQ(Tail(text, 5), (Lines{lines[16], lines[17], lines[18], lines[19], unterminated}));
  EXPECT_EQ(Tail(text, 30).size(), 21u);

  // Line feeds on both sides of the 4096-byte boundary counted from the end:
  // each must be counted once.
  const std::string head = std::string(4095, 'x') + "\n";
  const std::string tail_line = std::string(4094, 'y') + "\n";
  const std::string across = head + "\n" + tail_line;
  ASSERT_EQ(across.size(), 8192u);
  EXPECT_EQ(Tail(across, 2), (Lines{"\n", tail_line}));
  EXPECT_EQ(Tail(across, 3), (Lines{head, "\n", tail_line}));
}

TEST_F(TailFileTest, ManyBlocksGiveExactlyTheLastLines) {
  std::string text;
  Lines lines;
  for (int i = 0; i < 3000; ++i) {
    lines.push_back(fmt::format("{} {}\n", i, std::string(static_cast<size_t>(i % 97), '.')));
    text += lines.back();
  }
  const Lines want(lines.end() - 500, lines.end());
  EXPECT_EQ(Tail(text, 500), want);
}

TEST_F(TailFileTest, MissingFilePrintsErrorAndGivesNothing) {
  const std::string missing = (dir_.path() / "absent.log").string();
  for (int n : {5, 0}) {
    std::ostringstream out;
    EXPECT_TRUE(TailFile(missing, n, out).empty());
    EXPECT_EQ(out.str(), "Error: open " + missing + ": no such file or directory\n");
  }
}

class FollowFileTest : public ::testing::Test {
 protected:
  // Waits until the sink holds the expected text, up to two seconds.
  static bool WaitForText(const SyncSink& sink, const std::string& want) {
    for (int i = 0; i < 200 && sink.Text() != want; ++i) std::this_thread::sleep_for(milliseconds(10));
    return sink.Text() == want;
  }

  TempDir dir_;
  std::string file_ = (dir_.path() / "follow.log").string();
};

TEST_F(FollowFileTest, PrintsAppendedLinesUntilStopped) {
  WriteText(file_, "old line, already there\n");
  SyncSink sink;
  std::atomic<bool> ended = false;
  std::jthread follower([&](std::stop_token stop) {
    FollowFile(file_, sink, stop, milliseconds(20));
    ended = true;
  });
  std::this_thread::sleep_for(milliseconds(60));  // let it take the current end

  AppendText(file_, "first new\n");
  AppendText(file_, "second new\r\n");
  EXPECT_TRUE(WaitForText(sink, "first new\nsecond new\n")) << sink.Text();

  AppendText(file_, "partial");
  EXPECT_TRUE(WaitForText(sink, "first new\nsecond new\npartial\n")) << sink.Text();

  follower.request_stop();
  follower.join();
  EXPECT_TRUE(ended);
}

TEST_F(FollowFileTest, StopInterruptsTheWait) {
  WriteText(file_, "");
  SyncSink sink;
  std::jthread follower([&](std::stop_token stop) { FollowFile(file_, sink, stop, milliseconds(10'000)); });
  std::this_thread::sleep_for(milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  follower.request_stop();
  follower.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  EXPECT_EQ(sink.Text(), "");
}

TEST_F(FollowFileTest, OverlongLineEndsFollowingWithAnError) {
  WriteText(file_, "");
  SyncSink sink;
  std::atomic<bool> ended = false;
  // A long poll: the whole append is in place before the round that reads it.
  std::jthread follower([&](std::stop_token stop) {
    FollowFile(file_, sink, stop, milliseconds(300));
    ended = true;
  });
  std::this_thread::sleep_for(milliseconds(60));
  AppendText(file_, "short\n" + std::string(65536, 'a') + "\n" + std::string(65537, 'b') + "\n");
  for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(ended) << "follow did not end on the over-long line";
  EXPECT_EQ(sink.Text(), "short\n" + std::string(65536, 'a') + "\nline longer than 65536 bytes\n");
}

TEST_F(FollowFileTest, MissingFilePrintsOneErrorLineAndReturns) {
  std::ostringstream out;
  const std::string missing = (dir_.path() / "absent.log").string();
  FollowFile(missing, out, std::stop_token{}, milliseconds(10));
  EXPECT_EQ(out.str(), "Error: open " + missing + ": no such file or directory\n");
}

}  // namespace
}  // namespace kv::util
