// Where the agent's notices go: a socket that UID owns, in UID's own folder
// under the root that no one else may write, never reached through a link,
// and no more sockets than the limit.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "support/temp_dir.h"

namespace kv::daemon {
namespace {

namespace fs = std::filesystem;

// A listening Unix socket at path, for as long as the object lives.
class Listener {
 public:
  explicit Listener(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{.sun_family = AF_UNIX};
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_.get(), 4) == 0;
  }
  bool ok() const { return ok_; }
  // True when a connection is waiting to be accepted.
  bool Called() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 1000) == 1;
  }

 private:
  util::UniqueFd fd_;
  bool ok_ = false;
};

// What a case lays out under its root (and beside it, in `elsewhere`).
struct Scene {
  fs::path root, elsewhere;
  std::vector<std::unique_ptr<Listener>> listeners;

  fs::path Folder(const std::string& name, mode_t mode = 0700) {
    const fs::path folder = root / name;
    fs::create_directories(folder);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    return folder;
  }
  fs::path Socket(const fs::path& folder) {
    const fs::path path = folder / "kalvesta-client.sock";
    listeners.push_back(std::make_unique<Listener>(path));
    EXPECT_TRUE(listeners.back()->ok()) << path;
    return path;
  }
  void GiveTo(const fs::path& path, uid_t uid) { EXPECT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }
};

std::vector<uid_t> Visited(const std::string& root, std::size_t limit = 16) {
  std::vector<uid_t> uids;
  ForEachDesktopSocket(root, limit, [&](uid_t uid, const std::string&) { uids.push_back(uid); });
  return uids;
}

TEST(DesktopSockets, OnlyAUsersOwnSocketInTheUsersOwnFolder) {
  const uid_t me = ::getuid();
  const std::string mine = std::to_string(me), others = std::to_string(me + 1);
  struct Case {
    std::string what;
    std::function<void(Scene&)> lay_out;
    std::vector<uid_t> want;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"the user's socket in the user's folder", [&](Scene& s) { s.Socket(s.Folder(mine)); }, {me}},
      {"a folder named for another user", [&](Scene& s) { s.Socket(s.Folder(others)); }, {}},
      {"a folder others may write", [&](Scene& s) { s.Socket(s.Folder(mine, 0777)); }, {}},
      {"a link in the folder's place",
       [&](Scene& s) {
         fs::create_directories(s.elsewhere / "folder");
         s.Socket(s.elsewhere / "folder");
         fs::create_directory_symlink(s.elsewhere / "folder", s.root / mine);
       },
       {}},
      {"a link in the socket's place",
       [&](Scene& s) {
         const fs::path target = s.Socket(s.elsewhere);
         fs::create_symlink(target, s.Folder(mine) / "kalvesta-client.sock");
       },
       {}},
      {"a plain file in the socket's place",
       [&](Scene& s) { testing::WriteText(s.Folder(mine) / "kalvesta-client.sock", ""); }, {}},
      {"another user's socket linked into the folder",
       [&](Scene& s) {
         const fs::path theirs = s.Socket(s.elsewhere);
         s.GiveTo(theirs, 12345);
         fs::create_hard_link(theirs, s.Folder(mine) / "kalvesta-client.sock");
       },
       {},
       true},
      {"more users than the limit, lowest first",
       [&](Scene& s) {
         for (uid_t uid : {70005u, 70001u, 70004u, 70002u, 70003u}) {
           const fs::path folder = s.Folder(std::to_string(uid));
           s.GiveTo(s.Socket(folder), uid);
           s.GiveTo(folder, uid);
         }
       },
       {70001, 70002, 70003},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root gives files away
    testing::TempDir dir;
    Scene scene{dir.path() / "run-user", dir.path() / "elsewhere", {}};
    fs::create_directories(scene.root);
    fs::create_directories(scene.elsewhere);
    c.lay_out(scene);
    EXPECT_EQ(Visited(scene.root.string(), 3), c.want);
  }
}

TEST(DesktopSockets, ThePathHandedOverReachesTheCheckedSocket) {
  testing::TempDir dir;
  Scene scene{dir.path() / "run-user", dir.path(), {}};
  scene.Socket(scene.Folder(std::to_string(::getuid())));
  const Listener& listener = *scene.listeners.back();
  int connected = -1;
  ForEachDesktopSocket(scene.root.string(), 16, [&](uid_t, const std::string& path) {
    util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{.sun_family = AF_UNIX};
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  });
  EXPECT_EQ(connected, 0);
  EXPECT_TRUE(listener.Called());

  // A root that is missing, or a link, gives nothing.
  fs::create_directory_symlink(scene.root, dir.path() / "linked-root");
  EXPECT_EQ(Visited((dir.path() / "missing").string()), std::vector<uid_t>{});
  EXPECT_EQ(Visited((dir.path() / "linked-root").string()), std::vector<uid_t>{});
}

}  // namespace
}  // namespace kv::daemon
