// The reader that follows the agent's log file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <sstream>

#include <fmt/format.h>

#include "logbuffer/logbuffer.h"
#include "logging/logging.h"
#include "util/util.h"

namespace kv::logbuffer {
namespace {

constexpr auto kIdleWait = std::chrono::seconds(1);

// Waits out one idle period; false once stop is requested.
bool Idle(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, kIdleWait, [] { return false; });
  return !stop.stop_requested();
}

// The open file being followed, and what of it has been taken.
struct Followed {
  util::UniqueFd fd;
  ino_t inode = 0;
  off_t position = 0;
  std::string partial;  // bytes after the last line feed read so far
};

// True when the path now names another file than the open one: the log
// was rotated, and its lines go to the new file from now on.
bool Replaced(const std::string& path, const Followed& file) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_ino != file.inode;
}

}  // namespace

LogBuffer::LogBuffer(std::string file_path, UpdateSink on_update)
    : file_path_(std::move(file_path)), on_update_(std::move(on_update)) {}

LogBuffer::~LogBuffer() { Stop(); }

std::string LogBuffer::NoAccessNotice(const std::string& path) {
  return fmt::format(
      "cannot read {}: permission denied; join the group kalvesta (sudo usermod -aG kalvesta $USER) "
      "and log in again",
      path);
}

void LogBuffer::Start() {
  if (reader_.joinable()) return;
  reader_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void LogBuffer::Stop() {
  if (!reader_.joinable()) return;
  reader_.request_stop();
  reader_.join();
}

void LogBuffer::Push(std::string line) {
  std::lock_guard lock(mu_);
  buffer_.Push(std::move(line));
}

std::vector<std::string> LogBuffer::GetData() const {
  std::lock_guard lock(mu_);
  if (!notice_.empty() && buffer_.Size() == 0) return {notice_};
  return buffer_.GetData();
}

void LogBuffer::Publish() const {
  if (on_update_) on_update_(GetData());
}

void LogBuffer::LoadPreviousLines() {
  std::ostringstream errors;
  for (const std::string& line : util::TailFile(file_path_, static_cast<int>(kCapacity), errors)) {
    if (line.empty()) continue;
    Push(util::TrimSpace(line));
  }
  if (!errors.str().empty()) logging::Debug("{}", util::TrimSpace(errors.str()));
}

void LogBuffer::Run(std::stop_token stop) {
  Followed file;
  bool first_open = true;
  while (!stop.stop_requested()) {
    if (file.fd.get() < 0) {
      // Missing: wait for the agent to make it. Unreadable: say so once and
      // stop, since rights granted later need a new login anyway.
      const int fd = ::open(file_path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EACCES || err == EPERM) {
          {
            std::lock_guard lock(mu_);
            notice_ = NoAccessNotice(file_path_);
          }
          Publish();
          return;
        }
        if (err != ENOENT) logging::Debug("Error: open {}: {}", file_path_, util::ErrnoText(err));
        if (!Idle(stop)) return;
        continue;
      }
      file = Followed{.fd = util::UniqueFd(fd)};
      struct stat st {};
      ::fstat(fd, &st);
      file.inode = st.st_ino;
      if (first_open) {
        // The file as found at start: its last lines, then what follows.
        LoadPreviousLines();
        file.position = st.st_size;
        Publish();
      }
      first_open = false;
    }
    char chunk[4096];
    const ssize_t n = ::pread(file.fd.get(), chunk, sizeof chunk, file.position);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logging::Debug("Error: read {}: {}", file_path_, util::ErrnoText(errno));
      return;
    }
    if (n > 0) {
      file.position += n;
      file.partial.append(chunk, static_cast<size_t>(n));
      bool added = false;
      for (size_t feed; (feed = file.partial.find('\n')) != std::string::npos;) {
        std::string line = file.partial.substr(0, feed);
        file.partial.erase(0, feed + 1);
        if (!line.empty()) {
          Push(std::move(line));
          added = true;
        }
      }
      if (added) Publish();
      continue;
    }
    // At the end: a rotated file is done with once it has been read to its end.
    if (Replaced(file_path_, file)) {
      file.fd.reset();
      continue;
    }
    if (!Idle(stop)) return;
  }
}

}  // namespace kv::logbuffer
