#include "applock/applock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "config/config.h"

namespace kv::applock {

UnixLock::~UnixLock() { (void)ReleaseAppLock(); }

util::Status UnixLock::GetAppLock(const std::string& name) {
  if (lock_file_ >= 0) return {};
  const std::string path = fmt::format("{}/{}.lock", dir_, name);
  // O_NOFOLLOW: a link at the path is not followed.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return util::Fail(fmt::format("open {}: {}", path, util::ErrnoText(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return util::Fail("another instance of the app is already running");
  }
  lock_file_ = fd;
  return {};
}

util::Status UnixLock::ReleaseAppLock() {
  if (lock_file_ < 0) return {};
  const int fd = lock_file_;
  lock_file_ = -1;
  const bool unlocked = ::flock(fd, LOCK_UN) == 0;
  const int err = errno;
  ::close(fd);
  if (!unlocked) return util::Fail(fmt::format("unlock: {}", util::ErrnoText(err)));
  return {};
}

util::Status MakePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return util::Fail(fmt::format("cannot make {}: {}", path, util::ErrnoText(errno)));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return util::Fail(fmt::format("cannot look at {}: {}", path, util::ErrnoText(errno)));
  if (config::IsPrivateFolder(st, ::getuid())) return {};
  const char* what = S_ISLNK(st.st_mode)       ? "is a link"
                     : !S_ISDIR(st.st_mode)    ? "is not a folder"
                     : st.st_uid != ::getuid() ? "belongs to another user"
                                               : "may be written by other users";
  return util::Fail(fmt::format("{} {}: set XDG_RUNTIME_DIR to a folder of your own that only you may write", path,
                                what));
}

}  // namespace kv::applock
