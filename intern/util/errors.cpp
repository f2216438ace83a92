#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "util/util.h"

namespace kv::util {

UniqueFd::~UniqueFd() { reset(); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset(other.fd_);
    other.fd_ = -1;
  }
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  auto fail = [&](int err) { return Fail("read " + path + ": " + ErrnoText(err)); };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  // Sized once from the file, so a large file is neither copied nor grown
  // step by step; a file that grows meanwhile is still read to its end.
  std::string bytes(S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : 4096, '\0');
  size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    used += static_cast<size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

namespace {

Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
  auto fail = [&](std::string_view what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(fmt::format("{} {}: {}", what, path, ErrnoText(err)));
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  if (auto w = WriteAll(fd, bytes); !w) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(fmt::format("write {}: {}", path, w.error().msg));
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(fmt::format("close {}: {}", path, ErrnoText(err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(fmt::format("rename {}: {}", path, ErrnoText(err)));
  }
  // Make the rename itself durable.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> KeepBrokenCopy(const std::string& path, std::string_view bytes) {
  const Time now = Time::Now();
  const auto c = now.ToCivil();
  const std::string stamped = fmt::format("{}.broken-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{:03d}", path, c.year,
                                          c.month, c.day, c.hour, c.minute, c.second, now.nsec / 1'000'000);
  // Two copies within one millisecond must not replace each other.
  std::string copy = stamped;
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(copy, ec); ++n) copy = fmt::format("{}-{}", stamped, n);
  if (auto saved = WriteFileAtomic(copy, bytes, 0600); !saved) return std::unexpected(saved.error());
  return copy;
}

}  // namespace kv::util
