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
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "no other user opens it";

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

// The folder of the lock and the socket: made private when missing, and
// refused, saying why, when anything else is at its name.
TEST(PrivateFolder, MadeWhenMissingAndRefusedWhenAnotherCouldHavePreparedIt) {
  testing::TempDir dir;
  const std::string made = dir.File("made");
  ASSERT_TRUE(MakePrivateFolder(made));
  EXPECT_EQ(testing::Mode(made), 0700u);
  EXPECT_TRUE(MakePrivateFolder(made)) << "the second start finds it ready";

  ASSERT_EQ(::mkdir(dir.File("open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.File("open").c_str(), 0777), 0);
  ASSERT_EQ(::symlink(made.c_str(), dir.File("link").c_str()), 0);
  testing::WriteText(dir.File("file"), "");
  const std::pair<std::string, std::string> refused[] = {
      {"open", "may be written by other users"},
      {"link", "is a link"},
      {"file", "is not a folder"},
  };
  std::vector<std::pair<std::string, std::string>> cases(std::begin(refused), std::end(refused));
  if (::geteuid() == 0) {  // only root can give a folder away
    ASSERT_EQ(::mkdir(dir.File("theirs").c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.File("theirs").c_str(), 12345, 12345), 0);
    cases.push_back({"theirs", "belongs to another user"});
  }
  for (const auto& [name, why] : cases) {
    auto result = MakePrivateFolder(dir.File(name));
    ASSERT_FALSE(result) << name;
    EXPECT_NE(result.error().msg.find(why), std::string::npos) << result.error().msg;
    EXPECT_NE(result.error().msg.find("XDG_RUNTIME_DIR"), std::string::npos) << "says what to do";
  }
}

}  // namespace
}  // namespace kv::applock
