// One instance at a time: a second lock on the same name fails while the
// first is held, by this or another process, and the lock dies with its
// process.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "applock/applock.h"
#include "support/temp_dir.h"

namespace kv::applock {
namespace {

// Takes the lock in a child process; its exit status: 0 taken, 1 refused.
int LockInChild(const std::string& dir, bool die_holding = false) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    UnixLock lock(dir);
    auto taken = lock.GetAppLock("kalvesta");
    if (taken && die_holding) ::_exit(0);  // no release: the kernel drops it
    ::_exit(taken ? 0 : (taken.error().msg == "another instance of the app is already running" ? 1 : 2));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AppLock, SecondInstanceIsRefusedUntilTheFirstLetsGo) {
  testing::TempDir dir;
  UnixLock first(dir.path().string());
  ASSERT_TRUE(first.GetAppLock("kalvesta"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("kalvesta.lock").c_str(), &st), 0);

  EXPECT_EQ(LockInChild(dir.path().string()), 1);
  UnixLock same_process(dir.path().string());
  EXPECT_FALSE(same_process.GetAppLock("kalvesta")) << "a second open file is a second instance";

  ASSERT_TRUE(first.ReleaseAppLock());
  EXPECT_TRUE(first.ReleaseAppLock()) << "releasing twice is harmless";
  EXPECT_EQ(LockInChild(dir.path().string()), 0);
  EXPECT_EQ(::access(dir.File("kalvesta.lock").c_str(), F_OK), 0) << "the file is never deleted";
}

TEST(AppLock, ALockDiesWithItsProcess) {
  testing::TempDir dir;
  EXPECT_EQ(LockInChild(dir.path().string(), /*die_holding=*/true), 0);
  UnixLock next(dir.path().string());
  EXPECT_TRUE(next.GetAppLock("kalvesta"));
}

TEST(AppLock, AMissingFolderIsAnError) {
  UnixLock lock("/nonexistent-folder-of-no-one");
  auto taken = lock.GetAppLock("kalvesta");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().msg.find("no such file or directory"), std::string::npos) << taken.error().msg;
}

}  // namespace
}  // namespace kv::applock
