// Where the agent's notices go: the desktop program's socket in the runtime
// folder of each logged-in user. The agent is root and those folders are
// the users', so every step is checked on what was opened, never on a name
// that could be swapped for a link meanwhile.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "config/config.h"
#include "daemon/daemon.h"

namespace kv::daemon {
namespace {

// A folder name that is a uid: digits only, in range.
std::optional<uid_t> UidOfName(std::string_view name) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (name.empty() || error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  if (value >= std::numeric_limits<uid_t>::max()) return std::nullopt;  // (uid_t)-1 is no user
  return static_cast<uid_t>(value);
}

// The uids named by the entries of the open folder, in order.
std::vector<uid_t> UidsIn(int folder) {
  std::vector<uid_t> uids;
  const int listing = ::dup(folder);
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (dir == nullptr) {
    if (listing >= 0) ::close(listing);
    return uids;
  }
  while (const dirent* entry = ::readdir(dir))
    if (auto uid = UidOfName(entry->d_name)) uids.push_back(*uid);
  ::closedir(dir);
  std::ranges::sort(uids);
  return uids;
}

// The socket in root/UID, opened as a path only (O_PATH) when the folder is
// UID's private folder and the socket UID's; an invalid descriptor otherwise.
util::UniqueFd OpenUsersSocket(int root, uid_t uid) {
  const std::string name = std::to_string(uid);
  util::UniqueFd folder(::openat(root, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0 || !config::IsPrivateFolder(st, uid)) return {};
  const std::string socket_name(config::ClientSocketName);
  util::UniqueFd socket(::openat(folder.get(), socket_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (socket.get() < 0 || ::fstat(socket.get(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != uid) return {};
  return socket;
}

}  // namespace

void ForEachDesktopSocket(const std::string& root, std::size_t limit, const DesktopSocketVisitor& visit) {
  const util::UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return;
  std::size_t visited = 0;
  for (const uid_t uid : UidsIn(folder.get())) {
    if (visited == limit) return;
    const util::UniqueFd socket = OpenUsersSocket(folder.get(), uid);
    if (socket.get() < 0) continue;
    // Connecting through the descriptor reaches the socket that was checked.
    visit(uid, fmt::format("/proc/self/fd/{}", socket.get()));
    ++visited;
  }
}

}  // namespace kv::daemon
