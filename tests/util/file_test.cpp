// Reading a whole file: regular files of any size, files whose size the
// kernel does not tell, and the errors' texts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "util/util.h"

namespace kv::util {
namespace {

TEST(ReadFileTest, ReadsWholeFilesWhateverSizeTheyReport) {
  testing::TempDir dir;
  const std::string empty = dir.File("empty"), big = dir.File("big");
  std::ofstream(empty).flush();
  std::string bytes(300000, 'x');
  bytes[0] = '\0';  // not text: every byte comes back
  bytes.back() = '\n';
  std::ofstream(big, std::ios::binary) << bytes;

  EXPECT_EQ(ReadFile(empty).value(), "");
  EXPECT_EQ(ReadFile(big).value(), bytes);
  // /proc files report size 0 and still have content.
  auto status = ReadFile("/proc/self/status");
  ASSERT_TRUE(status.has_value()) << status.error().msg;
  EXPECT_NE(status->find("\nPid:"), std::string::npos);
}

TEST(ReadFileTest, ErrorsNameTheStepAndThePath) {
  testing::TempDir dir;
  EXPECT_EQ(ReadFile(dir.File("missing")).error().msg, "open " + dir.File("missing") + ": no such file or directory");
  EXPECT_EQ(ReadFile(dir.path().string()).error().msg, "read " + dir.path().string() + ": is a directory");
}

// The replacement has the mode asked for and nothing is left beside it; a
// write that cannot happen leaves the old file and no temporary file.
TEST(WriteFileAtomicTest, ReplacesWholeOrNotAtAll) {
  testing::TempDir dir;
  const std::string file = dir.File("record.json");
  testing::WriteText(file, "old");
  ASSERT_TRUE(WriteFileAtomic(file, "new", 0640).has_value());
  EXPECT_EQ(ReadFile(file).value(), "new");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const auto failed = WriteFileAtomic(dir.File("missing/record.json"), "x", 0644);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().msg, "open " + dir.File("missing/record.json") + ": no such file or directory");

  auto copy = KeepBrokenCopy(file, "{broken");
  ASSERT_TRUE(copy.has_value()) << copy.error().msg;
  EXPECT_TRUE(copy->starts_with(file + ".broken-"));
  EXPECT_EQ(ReadFile(*copy).value(), "{broken");
  auto second = KeepBrokenCopy(file, "{broken too");  // within the same millisecond, most likely
  ASSERT_TRUE(second.has_value()) << second.error().msg;
  EXPECT_NE(*second, *copy);
  EXPECT_EQ(ReadFile(*copy).value(), "{broken");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3);  // the file and its two kept copies, no temporary file
}

}  // namespace
}  // namespace kv::util
