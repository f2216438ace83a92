// One running instance per user session: an advisory lock on a file in /tmp
// that the kernel releases when the holding process ends by any path.
#pragma once

#include <string>

#include "util/util.h"

namespace kv::applock {

class AppLock {
 public:
  virtual ~AppLock() = default;
  virtual util::Status GetAppLock(const std::string& name) = 0;
  virtual util::Status ReleaseAppLock() = 0;
};

// The lock on <dir>/<name>.lock (dir "/tmp" in the product). The file is
// made 0666 (before the umask) so any user's instance can open it, and it is
// never deleted.
class UnixLock final : public AppLock {
 public:
  explicit UnixLock(std::string dir = "/tmp") : dir_(std::move(dir)) {}
  ~UnixLock() override;
  UnixLock(const UnixLock&) = delete;
  UnixLock& operator=(const UnixLock&) = delete;

  // Opens the file and takes an exclusive lock without waiting; a lock held
  // elsewhere is "another instance of the app is already running".
  util::Status GetAppLock(const std::string& name) override;
  // Unlocks and closes; nothing to do when no lock is held.
  util::Status ReleaseAppLock() override;

 private:
  std::string dir_;
  int lock_file_ = -1;
};

}  // namespace kv::applock
