#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kv::config {
namespace build {
extern const char* const kRawVersion;
extern const char* const kRawBuild;
extern const char* const kRawNodeType;
}  // namespace build

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Values computed once at process start; function-local statics keep the
// order of initialisation safe across translation units.
struct Facts {
  std::string version = TrimBuildText(build::kRawVersion);
  std::string build = TrimBuildText(build::kRawBuild);
  std::string node_type = TrimBuildText(build::kRawNodeType);
  std::string home = [] {
    const char* h = std::getenv("HOME");
    return std::string(h ? h : "");
  }();
  std::string log_file = std::string(LogDir) + "/kalvesta.log";
  std::string ui_log_file = UILogFileFor(std::getenv("HOME"));
  std::string config_file = std::string(ConfigDir) + "/config.json";
  std::string agent_socket = std::string(AgentSocketDir) + "/kalvesta-agent.sock";
  std::string wg_config_file = std::string(ConfigDir) + "/" + std::string(DefaultWgInterface) + ".conf";
  bool dev_mode = IsDevModeValue(std::getenv("MODE"));
};

const Facts& GetFacts() {
  static const Facts facts;
  return facts;
}

// Touch the facts before main so that they reflect the start-up environment.
[[maybe_unused]] const Facts& kEarly = GetFacts();

std::mutex& InterfaceMutex() {
  static std::mutex mu;
  return mu;
}
std::string& InterfaceName() {
  static std::string name(DefaultWgInterface);
  return name;
}

}  // namespace

std::string TrimBuildText(std::string_view raw) {
  while (!raw.empty() && IsSpace(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && IsSpace(raw.back())) raw.remove_suffix(1);
  return std::string(raw);
}

bool IsDevModeValue(const char* mode) { return mode != nullptr && std::strcmp(mode, "development") == 0; }

std::string UILogFileFor(const char* home) { return std::string(home ? home : "") + "/kalvesta-ui.log"; }

const std::string& Version() { return GetFacts().version; }
const std::string& Build() { return GetFacts().build; }
const std::string& NodeType() { return GetFacts().node_type; }
bool IsEdgeNode() { return NodeType() == "EdgeNode"; }
const std::string& LogFile() { return GetFacts().log_file; }
const std::string& UILogFile() { return GetFacts().ui_log_file; }
const std::string& ConfigFile() { return GetFacts().config_file; }
const std::string& AgentSocket() { return GetFacts().agent_socket; }

// Chosen at first use, not at start: only the desktop program and its tests
// need the folder, and looking costs a few file checks.
const std::string& UserRuntimeDir() {
  static const std::string dir = UserRuntimeDirFor(std::getenv("XDG_RUNTIME_DIR"), ::getuid());
  return dir;
}

const std::string& ClientSocket() {
  static const std::string socket = UserRuntimeDir() + "/" + std::string(ClientSocketName);
  return socket;
}

bool IsPrivateFolder(const struct stat& st, uid_t uid) {
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsPrivateFolder(const std::string& path, uid_t uid) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && IsPrivateFolder(st, uid);
}

std::string UserRuntimeDirFor(const char* xdg_runtime_dir, uid_t uid, std::string_view run_user, std::string_view tmp) {
  // Only an absolute path names a folder the same way for every process.
  if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] == '/' && IsPrivateFolder(xdg_runtime_dir, uid))
    return xdg_runtime_dir;
  const std::string login_folder = std::string(run_user) + "/" + std::to_string(uid);
  if (IsPrivateFolder(login_folder, uid)) return login_folder;
  // A name in /tmp that another user took first is passed over, in the same
  // order by every instance, so a second start still finds the first.
  const std::string base = std::string(tmp) + "/kalvesta-" + std::to_string(uid);
  for (int i = 0; i < kFallbackRuntimeDirs; ++i) {
    const std::string candidate = i == 0 ? base : base + "-" + std::to_string(i);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
    if (IsPrivateFolder(st, uid)) return candidate;
  }
  return base;
}
const std::string& WgConfigFile() { return GetFacts().wg_config_file; }
const std::string& HomeDir() { return GetFacts().home; }
bool DevMode() { return GetFacts().dev_mode; }

std::string WgInterface() {
  std::lock_guard lock(InterfaceMutex());
  const std::string& name = InterfaceName();
  return name.empty() ? std::string(DefaultWgInterface) : name;
}

void SetWgInterface(std::string name) {
  std::lock_guard lock(InterfaceMutex());
  InterfaceName() = std::move(name);
}

}  // namespace kv::config
