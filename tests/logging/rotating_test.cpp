// The rotating log file: stamped names, gzip, pruning by count and age.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "logging/test_support.h"

namespace kv::logging {
namespace {

namespace fs = std::filesystem;
using testing::Gunzip;
using testing::Mode;
using testing::ReadText;

// The stamp an old file of the given local moment carries.
std::string Stamp(const util::Time& t) {
  const auto c = t.InLocal().ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, t.nsec / 1'000'000);
}

std::string StampDaysAgo(int days) {
  return Stamp(util::Time::FromUnix(util::Time::Now().unix_sec - int64_t{days} * 86400));
}

class RotatingTest : public ::testing::Test {
 protected:
  fs::path Log() const { return tmp_.path() / "app.log"; }

  // Names in the folder other than the log itself, sorted (oldest stamp first).
  std::vector<std::string> OldFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp_.path()))
      if (entry.path() != Log()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir tmp_;
};

TEST_F(RotatingTest, FullFileIsRenamedWithLocalStampCompressedAndReplaced) {
  const std::string line1(39, '1'), line2(39, '2'), line3(39, '3');
  const std::string before = Stamp(util::Time::Now());
  {
    RotatingFileWriter writer(Log(), {.max_bytes = 100});
    ASSERT_TRUE(writer.Write(line1 + "\n").has_value());
    ASSERT_TRUE(writer.Write(line2 + "\n").has_value());
    EXPECT_EQ(Mode(Log()), 0600u);
    ::chmod(Log().c_str(), 0640);
    ASSERT_TRUE(writer.Write(line3 + "\n").has_value());  // 120 > 100: rotate first
    writer.WaitIdle();
  }
  const std::string after = Stamp(util::Time::Now());

  const auto old = OldFiles();
  ASSERT_EQ(old.size(), 1u) << "the plain rotated file must be gone once compressed";
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      old[0], m, std::regex(R"(app-(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3})\.log\.gz)")))
      << old[0];
  EXPECT_GE(m[1].str(), before);
  EXPECT_LE(m[1].str(), after);

  EXPECT_EQ(Gunzip(tmp_.path() / old[0]), line1 + "\n" + line2 + "\n");
  EXPECT_EQ(Mode(tmp_.path() / old[0]), 0640u);
  EXPECT_EQ(ReadText(Log()), line3 + "\n");
  // The replacement keeps the permissions given to the log, not a fresh 0600.
  EXPECT_EQ(Mode(Log()), 0640u);
}

TEST_F(RotatingTest, FourthOldFileRemovesTheOldest) {
  {
    RotatingFileWriter writer(Log(), {.max_bytes = 64});
    // Each 40-byte chunk fills the file past half, so every write after the first rotates,
    // several within one millisecond.
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(writer.Write(fmt::format("chunk-{}{:>32}\n", i, "")).has_value());
    writer.WaitIdle();
  }
  const auto old = OldFiles();
  std::vector<std::string> contents;
  for (const auto& name : old) {
    EXPECT_TRUE(name.ends_with(".log.gz")) << name;
    contents.push_back(Gunzip(tmp_.path() / name).substr(0, 7));
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"chunk-1", "chunk-2", "chunk-3"}));
  EXPECT_TRUE(ReadText(Log()).starts_with("chunk-4"));
}

TEST_F(RotatingTest, OldFilesPastTheAgeLimitAreDeletedOnRotation) {
  const std::string old_gz = "app-" + StampDaysAgo(40) + ".log.gz";
  const std::string old_plain = "app-" + StampDaysAgo(39) + ".log";
  const std::string recent = "app-" + StampDaysAgo(20) + ".log.gz";
  const std::vector<std::string> unrelated = {"other-" + StampDaysAgo(40) + ".log", "app.log.bak",
                                              "app-notastamp.log"};
  for (const auto& name : {old_gz, old_plain, recent}) testing::WriteText(tmp_.path() / name, "x");
  for (const auto& name : unrelated) testing::WriteText(tmp_.path() / name, "x");

  {
    RotatingFileWriter writer(Log(), {.max_bytes = 10});
    ASSERT_TRUE(writer.Write("first line\n").has_value());
    ASSERT_TRUE(writer.Write("second line\n").has_value());
    writer.WaitIdle();
  }
  const auto old = OldFiles();
  auto has = [&](const std::string& name) { return std::ranges::find(old, name) != old.end(); };
  EXPECT_FALSE(has(old_gz));
  EXPECT_FALSE(has(old_plain));
  EXPECT_FALSE(has(old_plain + ".gz"));
  EXPECT_TRUE(has(recent));
  for (const auto& name : unrelated) EXPECT_TRUE(has(name)) << name;
  EXPECT_EQ(old.size(), unrelated.size() + 2) << "the recent file and the new rotation";
}

TEST_F(RotatingTest, OversizedWriteGoesToAFreshFileWhole) {
  const std::string big(100, 'b');
  RotatingFileWriter writer(Log(), {.max_bytes = 16});
  ASSERT_TRUE(writer.Write(big).has_value());
  EXPECT_EQ(ReadText(Log()), big);
  ASSERT_TRUE(writer.Write("small").has_value());
  ASSERT_TRUE(writer.Write(big).has_value());
  writer.WaitIdle();

  std::vector<std::string> contents;
  for (const auto& name : OldFiles()) contents.push_back(Gunzip(tmp_.path() / name));
  EXPECT_EQ(contents, (std::vector<std::string>{big, "small"}));
  EXPECT_EQ(ReadText(Log()), big);
}

TEST_F(RotatingTest, ClosingFinishesPendingCompression) {
  {
    RotatingFileWriter writer(Log(), {.max_bytes = 10});
    ASSERT_TRUE(writer.Write("first line\n").has_value());
    ASSERT_TRUE(writer.Write("second line\n").has_value());
  }  // no WaitIdle
  const auto old = OldFiles();
  ASSERT_EQ(old.size(), 1u);
  EXPECT_TRUE(old[0].ends_with(".log.gz")) << old[0];
  EXPECT_EQ(Gunzip(tmp_.path() / old[0]), "first line\n");
}

TEST_F(RotatingTest, UnwritablePathIsAnErrorNotAThrow) {
  testing::WriteText(tmp_.path() / "blocker", "a file, not a folder\n");
  RotatingFileWriter writer(tmp_.path() / "blocker" / "sub" / "app.log");
  auto written = writer.Write("line\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().msg.find("blocker"), std::string::npos) << written.error().msg;
}

TEST_F(RotatingTest, CreatesTheMissingFolder0755) {
  const fs::path log = tmp_.path() / "a" / "b" / "app.log";
  RotatingFileWriter writer(log);
  ASSERT_TRUE(writer.Write("line\n").has_value());
  EXPECT_EQ(Mode(log.parent_path()), 0755u & ~testing::CurrentUmask());
  EXPECT_EQ(Mode(log), 0600u);
}

// The desktop program's users read the agent's log through a group: the
// folder, the file, its replacement after rotation and the compressed copy
// all belong to the group with group read; a group that does not exist
// changes nothing.
TEST_F(RotatingTest, ReaderGroupOwnsFolderFileAndRotatedCopies) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root hands files to another group";
  const group* adm = ::getgrnam("adm");
  ASSERT_NE(adm, nullptr);
  const gid_t gid = adm->gr_gid;
  auto group_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
  };
  const fs::path log = tmp_.path() / "logs" / "app.log";
  {
    RotatingFileWriter writer(log, {.max_bytes = 50, .reader_group = "adm"});
    ASSERT_TRUE(writer.Write(std::string(40, 'a') + "\n").has_value());
    EXPECT_EQ(Mode(log), 0640u);
    EXPECT_EQ(group_of(log), gid);
    EXPECT_EQ(group_of(log.parent_path()), gid);
    ASSERT_TRUE(writer.Write(std::string(40, 'b') + "\n").has_value());  // rotates
    writer.WaitIdle();
  }
  EXPECT_EQ(Mode(log), 0640u);
  EXPECT_EQ(group_of(log), gid);
  size_t backups = 0;
  for (const auto& entry : fs::directory_iterator(log.parent_path())) {
    if (entry.path() == log) continue;
    ++backups;
    EXPECT_EQ(Mode(entry.path()), 0640u) << entry.path();
    EXPECT_EQ(group_of(entry.path()), gid) << entry.path();
  }
  EXPECT_EQ(backups, 1u);

  const fs::path other = tmp_.path() / "other.log";
  RotatingFileWriter plain(other, {.reader_group = "no-such-group-here"});
  ASSERT_TRUE(plain.Write("line\n").has_value());
  EXPECT_EQ(Mode(other), 0600u);
}

}  // namespace
}  // namespace kv::logging
