// The host's own name on the 127.0.1.1 line of /etc/hosts, which the node
// settings page rewrites when the administrator renames the node.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "elib/elib.h"
#include "logging/logging.h"
#include "util/util.h"

namespace kv::elib {
namespace {

constexpr std::string_view kLoopbackHostAddress = "127.0.1.1";

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool IsValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!IsLabelChar(c)) return false;
  }
  return true;
}

std::string ErrnoText(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// Writes the whole content over the file in place: /etc/hosts is often a
// bind mount (containers), which a rename cannot replace.
util::Status WriteInPlace(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return util::Fail(ErrnoText("open", path));
  util::UniqueFd file(fd);
  while (!content.empty()) {
    const ssize_t wrote = ::write(file.get(), content.data(), content.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return util::Fail(ErrnoText("write", path));
    content.remove_prefix(static_cast<size_t>(wrote));
  }
  if (::fsync(file.get()) != 0) return util::Fail(ErrnoText("sync", path));
  return {};
}

}  // namespace

bool IsValidHostname(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (std::string_view label : util::Split(name, '.')) {
    if (!IsValidLabel(label)) return false;
  }
  return true;
}

std::string WithLoopbackHostLine(std::string_view content, std::string_view name) {
  std::string out;
  out.reserve(content.size() + name.size());
  bool first = true;
  for (std::string_view line : util::Split(content, '\n')) {
    if (!first) out += '\n';
    first = false;
    if (line.find(kLoopbackHostAddress) != std::string_view::npos) {
      out += fmt::format("{}\t{}", kLoopbackHostAddress, name);
    } else {
      out += line;
    }
  }
  return out;
}

void UpdateEtcHosts(const std::string& name, const std::string& path) {
  if (!IsValidHostname(name)) {
    logging::Error("not a valid host name for {}: {:?}", path, name);
    return;
  }
  auto content = util::ReadFile(path);
  if (!content) {
    logging::Error("{}", content.error().msg);
    return;
  }
  if (auto written = WriteInPlace(path, WithLoopbackHostLine(*content, name)); !written) {
    logging::Error("{}", written.error().msg);
  }
}

}  // namespace kv::elib
