#include "uuid/uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <sodium.h>

#include "logging/logging.h"
#include "util/util.h"

namespace kv::uuid {
namespace {

util::Status WriteWhole(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return util::Fail(fmt::format("open {}: {}", path, util::ErrnoText(errno)));
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int write_errno = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size()))
    return util::Fail(fmt::format("write {}: {}", path, util::ErrnoText(n < 0 ? write_errno : EIO)));
  return {};
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

}  // namespace

std::string RootUUIDFromFstab(const std::string& fstab_text) {
  std::istringstream lines(fstab_text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("UUID=")) continue;
    const auto fields = Fields(line);
    // A "UUID=" line without a mount point is skipped, not an end.
    if (fields.size() < 2 || fields[1] != "/") continue;
    const std::string& first = fields[0];
    const size_t start = first.find('=') + 1;
    const size_t end = first.find('=', start);
    return first.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return "";
}

std::string NewRandomUUID() {
  std::array<unsigned char, 16> b{};
  if (sodium_init() < 0) {
    // Without libsodium's generator fall back to the kernel's.
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(b.data()), b.size());
  } else {
    randombytes_buf(b.data(), b.size());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

std::string GetUUIDFrom(const std::string& fstab_path, const std::string& guid_path) {
  std::string fstab;
  if (auto text = util::ReadFile(fstab_path)) {
    fstab = std::move(*text);
  } else {
    logging::Debug("can't read /etc/fstab: {}", text.error().msg);
  }
  std::string id = RootUUIDFromFstab(fstab);
  if (!id.empty()) return id;

  if (auto text = util::ReadFile(guid_path)) {
    // `cat /proc/sys/kernel/random/uuid > /etc/system.guid` leaves a line
    // feed, which must not become part of the identity.
    id = util::TrimSpace(*text);
  } else {
    logging::Debug("can't find id file: {}", text.error().msg);
  }
  if (!id.empty()) return id;

  id = NewRandomUUID();
  if (auto saved = WriteWhole(guid_path, id); !saved) logging::Debug("can't save guid: {}", saved.error().msg);
  return id;
}

std::string GetUUID() { return GetUUIDFrom("/etc/fstab", "/etc/system.guid"); }

}  // namespace kv::uuid
