// The host's own name on the 127.0.1.1 line of /etc/hosts, which the node
// settings page rewrites when the administrator renames the node.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

// Only a line that names the address itself is ours to change: a longer
// address ("127.0.1.10") or a comment that mentions it stays.
bool IsLoopbackHostLine(std::string_view line) {
  const std::vector<std::string_view> fields = util::SplitFields(line);
  return !fields.empty() && fields.front() == kLoopbackHostAddress;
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

std::string SystemHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

util::Status CheckLoopbackHostName(std::string_view name, std::string_view system_name) {
  // A name with dots would take over that name for the whole host (the
  // central server's, a bank's); only the host's own may have them.
  const bool single_label = name.find('.') == std::string_view::npos;
  if (IsValidHostname(name) && (single_label || name == system_name)) return {};
  return util::Fail(fmt::format(
      "host name {:?} refused: give one name of letters, digits and \"-\" without dots, or the system's own name",
      name));
}

std::string WithLoopbackHostLine(std::string_view content, std::string_view name) {
  std::string out;
  out.reserve(content.size() + name.size());
  bool first = true;
  for (std::string_view line : util::Split(content, '\n')) {
    if (!first) out += '\n';
    first = false;
    if (IsLoopbackHostLine(line)) {
      out += fmt::format("{}\t{}{}", kLoopbackHostAddress, name, line.ends_with('\r') ? "\r" : "");
    } else {
      out += line;
    }
  }
  return out;
}

void UpdateEtcHosts(const std::string& name, const std::string& path) {
  if (auto accepted = CheckLoopbackHostName(name, SystemHostName()); !accepted) {
    logging::Error("not a valid host name for {}: {}", path, accepted.error().msg);
    return;
  }
  auto content = util::ReadFile(path);
  if (!content) {
    logging::Error("{}", content.error().msg);
    return;
  }
  const std::string updated = WithLoopbackHostLine(*content, name);
  if (updated == *content) return;
  if (auto written = WriteInPlace(path, updated); !written) {
    logging::Error("{}", written.error().msg);
  }
}

}  // namespace kv::elib
