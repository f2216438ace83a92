// Terminal input read from a pipe standing in for standard input.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "util/util.h"

namespace kv::util {
namespace {

// Puts a pipe holding the given text on descriptor 0 for the test's length.
class PipedStdinTest : public ::testing::Test {
 protected:
  void Feed(const std::string& text) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    saved_stdin_ = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  void TearDown() override {
    if (saved_stdin_ >= 0) {
      ::dup2(saved_stdin_, STDIN_FILENO);
      ::close(saved_stdin_);
    }
  }

 private:
  int saved_stdin_ = -1;
};

TEST_F(PipedStdinTest, InputTextKeepsReadAheadForTheNextCallAndReportsEnd) {
  // All three pieces arrive in one read: the later lines must survive in the
  // shared reader's buffer.
  Feed("  first answer \nsecond\nlast without line feed");
  ::testing::internal::CaptureStdout();
  const std::string first = InputText("Name");
  const std::string second = InputText("Port");
  const std::string last = InputText("More");
  const std::string after_end = InputText("Again");
  const std::string printed = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(first, "first answer");
  EXPECT_EQ(second, "second");
  EXPECT_EQ(last, "last without line feed");
  EXPECT_EQ(after_end, "");
  EXPECT_EQ(printed, "Name:Port:More:EOF\nAgain:EOF\n");
}

// A script pipes the answers (printf 'ann\n secret \n' | kalvesta login): the
// user name from the same reader, the password as typed, without its line
// feed, its blanks kept, and no prompt.
TEST_F(PipedStdinTest, InputPassWithoutTerminalReadsTheNextLine) {
  Feed("ann\n s3cret \nrest\nlast");
  ::testing::internal::CaptureStdout();
  const std::string user = InputText("Username");
  const std::string pass = InputPass("Password");
  const std::string next = InputPass("Password");
  const std::string last = InputPass("Password");
  const std::string after_end = InputPass("Password");
  const std::string printed = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(user, "ann");
  EXPECT_EQ(pass, " s3cret ");
  EXPECT_EQ(next, "rest");
  EXPECT_EQ(last, "last");
  EXPECT_EQ(after_end, "");
  EXPECT_EQ(printed, "Username:");
}

}  // namespace
}  // namespace kv::util
