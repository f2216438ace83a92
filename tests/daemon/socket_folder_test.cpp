// The agent's socket folder: whatever stands at its path, the agent ends up
// with a folder that only its owner writes, holding nothing that anyone else
// could have put there. The test's own user stands in for root.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "support/temp_dir.h"

namespace kv::daemon {
namespace {

namespace fs = std::filesystem;

TEST(SocketFolder, BecomesTheOwnersAloneWhateverStoodThere) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& elsewhere)> before;
    bool entries_kept;  // what was in the folder is still there
  };
  const auto folder_with_entry = [](mode_t mode) {
    return [mode](const std::string& dir, const std::string&) {
      fs::create_directory(dir);
      testing::WriteText(dir + "/kalvesta-agent.sock", "planted");
      ::chmod(dir.c_str(), mode);
    };
  };
  const Case cases[] = {
      {"missing", [](const std::string&, const std::string&) {}, true},
      {"sound", folder_with_entry(0755), true},
      {"closed to others", folder_with_entry(0700), true},
      {"writable by all", folder_with_entry(0777), false},
      {"writable by its group", folder_with_entry(0775), false},
      {"a link to another folder",
       [](const std::string& dir, const std::string& elsewhere) { fs::create_directory_symlink(elsewhere, dir); },
       true},
      {"a file", [](const std::string& dir, const std::string&) { testing::WriteText(dir, "x"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string dir = tmp.File("kalvesta"), elsewhere = tmp.File("elsewhere");
    fs::create_directory(elsewhere);
    testing::WriteText(elsewhere + "/keep", "theirs");
    const bool had_entry = [&] {
      c.before(dir, elsewhere);
      std::error_code ec;
      return fs::is_directory(fs::symlink_status(dir, ec)) && !fs::is_empty(dir, ec);
    }();

    auto done = PrepareSocketFolder(dir, ::getuid(), ::getgid());
    ASSERT_TRUE(done.has_value()) << done.error().msg;
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(fs::exists(dir + "/kalvesta-agent.sock"), had_entry && c.entries_kept);
    EXPECT_EQ(testing::ReadText(elsewhere + "/keep"), "theirs");  // a link is never followed
  }
}

TEST(SocketFolder, AFolderThatCannotBeMadeIsAClearError) {
  testing::TempDir tmp;
  testing::WriteText(tmp.File("plain"), "x");
  auto done = PrepareSocketFolder(tmp.File("plain") + "/kalvesta", ::getuid(), ::getgid());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().msg, "cannot create " + tmp.File("plain") + "/kalvesta: not a directory");
  EXPECT_EQ(testing::ReadText(tmp.File("plain")), "x");
}

}  // namespace
}  // namespace kv::daemon
