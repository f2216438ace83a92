// Reading a whole file: regular files of any size, files whose size the
// kernel does not tell, and the errors' texts.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kv::util
