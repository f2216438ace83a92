#include "applock/applock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace kv::applock {

UnixLock::~UnixLock() { (void)ReleaseAppLock(); }

util::Status UnixLock::GetAppLock(const std::string& name) {
  if (lock_file_ >= 0) return {};
  const std::string path = fmt::format("{}/{}.lock", dir_, name);
  // O_NOFOLLOW: a link planted at the path by another user is not followed.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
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

}  // namespace kv::applock
