// One running instance per user: an advisory lock on a file in the user's
// private runtime folder, which the kernel releases when the holding process
// ends by any path; and the making of that folder where it is missing.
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

// The lock on <dir>/<name>.lock (dir: config::UserRuntimeDir() in the
// product). The folder is the user's alone, so no other user can make or
// hold the file; it is made 0600 and never deleted.
class UnixLock final : public AppLock {
 public:
  explicit UnixLock(std::string dir) : dir_(std::move(dir)) {}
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

// Makes path a folder of this user with mode 0700 when nothing is there, and
// fails, saying why, unless it then is a private folder of this user (not a
// link, ours, writable by no one else).
util::Status MakePrivateFolder(const std::string& path);

}  // namespace kv::applock
