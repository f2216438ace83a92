// The log page's buffer: the ring's wrap and trimming, the start from the
// file's last lines, and the reader following growth, rotation, a file that
// appears late and one the user may not read.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logbuffer/logbuffer.h"
#include "support/temp_dir.h"

namespace kv::logbuffer {
namespace {

using namespace std::chrono_literals;

std::string Dated(int i) { return fmt::format("2024/08/13 10:00:{:02d} line {}", i % 60, i); }

TEST(CircularBuffer, WrapKeepsTheNewest4096OldestFirst) {
  CircularBuffer ring;
  for (int i = 1; i <= 4097; ++i) ring.Push(Dated(i));
  const auto lines = ring.GetData();
  ASSERT_EQ(lines.size(), 4096u);
  EXPECT_EQ(lines.front(), "10:00:02 line 2") << "the first line pushed is gone";
  EXPECT_EQ(lines.back(), fmt::format("10:00:{:02d} line 4097", 4097 % 60));
}

TEST(CircularBuffer, DatesAreCutFromLinesLongerThanEleven) {
  const std::pair<std::string, std::string> cases[] = {
      {"12345678901", "12345678901"},  // 11 bytes: whole
      {"123456789012", "2"},           // 12 bytes: the last byte
      {"", ""},
      {"2024/08/13 09:15:00 sync done", "09:15:00 sync done"},
  };
  CircularBuffer ring;
  for (const auto& [in, out] : cases) ring.Push(in);
  const auto lines = ring.GetData();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].second) << cases[i].first;
}

TEST(CircularBuffer, WrappedLinesAreTrimmedFirst) {
  CircularBuffer ring;
  for (size_t i = 0; i < kCapacity + 1; ++i) ring.Push("  2024/08/13 10:00:00 padded  ");
  EXPECT_EQ(ring.GetData().back(), "10:00:00 padded");
}

// Collects the reader's updates and lets a test wait for a condition.
class Updates {
 public:
  UpdateSink Sink() {
    return [this](const std::vector<std::string>& lines) {
      std::lock_guard lock(mu_);
      last_ = lines;
      ++count_;
      cv_.notify_all();
    };
  }
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::seconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done(last_); });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> last_;
  int count_ = 0;
};

void Append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

TEST(LogBuffer, StartsWithTheFilesLastLinesAndFollowsItsGrowth) {
  testing::TempDir dir;
  const std::string log = dir.File("kalvesta.log");
  for (int i = 1; i <= 10; ++i) Append(log, Dated(i) + "\n");
  Updates updates;
  LogBuffer buffer(log, updates.Sink());
  buffer.Start();
  ASSERT_TRUE(updates.WaitFor([](const auto& lines) { return !lines.empty(); }));
  auto lines = buffer.GetData();
  ASSERT_EQ(lines.size(), 10u) << "fewer lines than the ring holds: all of them";
  EXPECT_EQ(lines.front(), "10:00:01 line 1");

  // Appended lines arrive at the end, an unfinished one once it is finished.
  Append(log, Dated(11) + "\n\n" + "2024/08/13 10:00:12 half");
  ASSERT_TRUE(updates.WaitFor([](const auto& lines) { return lines.back() == "10:00:11 line 11"; }));
  Append(log, " and the rest\n");
  ASSERT_TRUE(updates.WaitFor([](const auto& lines) { return lines.back() == "10:00:12 half and the rest"; }));
  EXPECT_EQ(buffer.GetData().size(), 12u) << "empty lines are not stored";

  // Nothing new: no further update (the page already has the list).
  const int before = updates.Count();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(updates.Count(), before);
  buffer.Stop();
}

TEST(LogBuffer, FollowsTheNewFileAfterRotation) {
  testing::TempDir dir;
  const std::string log = dir.File("kalvesta.log");
  Append(log, Dated(1) + "\n");
  Updates updates;
  LogBuffer buffer(log, updates.Sink());
  buffer.Start();
  ASSERT_TRUE(updates.WaitFor([](const auto& lines) { return lines.size() == 1; }));
  // The writer's rotation: a last line, a rename, a new file.
  Append(log, Dated(2) + "\n");
  std::filesystem::rename(log, dir.File("kalvesta-2024-08-13T10-00-00.000.log"));
  Append(log, Dated(3) + "\n");
  EXPECT_TRUE(updates.WaitFor([](const auto& lines) { return lines.size() == 3 && lines.back() == "10:00:03 line 3"; }))
      << "lines of the new file keep arriving";
}

TEST(LogBuffer, AFileThatAppearsLaterIsFollowed) {
  testing::TempDir dir;
  const std::string log = dir.File("kalvesta.log");
  Updates updates;
  LogBuffer buffer(log, updates.Sink());
  buffer.Start();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(buffer.GetData().empty());
  Append(log, Dated(5) + "\n");
  EXPECT_TRUE(updates.WaitFor([](const auto& lines) { return lines == std::vector<std::string>{"10:00:05 line 5"}; }));
}

// Run as the user nobody (in a child process when the test runs as root),
// against a log only its owner may read.
TEST(LogBuffer, AnUnreadableFileSaysHowToGetAccess) {
  testing::TempDir dir;
  const std::string log = dir.File("kalvesta.log");
  Append(log, Dated(1) + "\n");
  ::chmod(log.c_str(), 0600);
  ::chmod(dir.path().c_str(), 0755);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    Updates updates;
    LogBuffer buffer(log, updates.Sink());
    buffer.Start();
    const bool told = updates.WaitFor([](const auto& lines) { return !lines.empty(); });
    const auto lines = buffer.GetData();
    ::_exit(told && lines == std::vector<std::string>{LogBuffer::NoAccessNotice(log)} ? 0 : 1);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the list is the one notice line";
  EXPECT_NE(LogBuffer::NoAccessNotice(log).find("sudo usermod -aG kalvesta $USER"), std::string::npos);
}

}  // namespace
}  // namespace kv::logbuffer
