// Fixed facts of both programs: build identity, file locations, development
// mode, the tunnel interface name and the installation settings.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::config {

// Build identity, trimmed of surrounding white space at process start.
const std::string& Version();
const std::string& Build();
const std::string& NodeType();
bool IsEdgeNode();  // NodeType() == "EdgeNode"

// File locations.
inline constexpr std::string_view ConfigDir = "/etc/kalvesta";
inline constexpr std::string_view LogDir = "/var/log/kalvesta";
// Older versions kept the desktop program's lock and socket here; "reset"
// still clears kalvesta* from it.
inline constexpr std::string_view SocketDir = "/tmp";
// The agent's socket lives in a folder only root may write (0755, root's),
// which the agent makes and keeps so; no local user can take its place.
inline constexpr std::string_view AgentSocketDir = "/run/kalvesta";
inline constexpr std::string_view DefaultWgInterface = "kwg0";
const std::string& LogFile();       // LogDir + "/kalvesta.log"
const std::string& UILogFile();     // $HOME + "/kalvesta-ui.log"
const std::string& ConfigFile();    // ConfigDir + "/config.json"
const std::string& AgentSocket();   // AgentSocketDir + "/kalvesta-agent.sock"
const std::string& ClientSocket();  // UserRuntimeDir() + "/kalvesta-client.sock"
const std::string& WgConfigFile();  // ConfigDir + "/kwg0.conf"
const std::string& HomeDir();       // $HOME at start, empty when unset

// The desktop program runs as the user, and its lock and socket live in the
// user's runtime folder, never at fixed names in /tmp where another user
// could take them first. The agent sends its notices to the socket in
// UserRuntimeRoot/UID of each logged-in user.
inline constexpr std::string_view UserRuntimeRoot = "/run/user";
inline constexpr std::string_view ClientSocketName = "kalvesta-client.sock";
inline constexpr std::string_view AppLockName = "kalvesta";  // the lock file kalvesta.lock
// How many fallback folders /tmp/kalvesta-UID, /tmp/kalvesta-UID-1 ... are tried.
inline constexpr int kFallbackRuntimeDirs = 8;
// This process's folder, chosen at first use (see UserRuntimeDirFor). It
// may not exist yet: the desktop program makes it (applock::MakePrivateFolder).
const std::string& UserRuntimeDir();

// True when path is a folder, not a link, that uid owns and that no one else
// may write: nothing in it can have been planted by another user.
bool IsPrivateFolder(const std::string& path, uid_t uid);
// The same test on a file's status, for callers that hold it open.
bool IsPrivateFolder(const struct stat& st, uid_t uid);

// The rule behind UserRuntimeDir: $XDG_RUNTIME_DIR, else run_user/UID, when
// it is a private folder of uid; else the first of tmp/kalvesta-UID,
// tmp/kalvesta-UID-1 ... that is one or does not exist yet. When each is
// another's, the first of them (making it then fails and says why).
std::string UserRuntimeDirFor(const char* xdg_runtime_dir, uid_t uid, std::string_view run_user = UserRuntimeRoot,
                              std::string_view tmp = SocketDir);

// True exactly when MODE is "development" at process start.
bool DevMode();

// The tunnel interface name ("kwg0" when unset); guarded by its own lock.
std::string WgInterface();
void SetWgInterface(std::string name);

// Pure rules behind the values above, for tests.
std::string TrimBuildText(std::string_view raw);
bool IsDevModeValue(const char* mode);
std::string UILogFileFor(const char* home);

// Installation settings: KALVESTA_* environment variables with defaults.
// The service manager sets them from /etc/default/kalvesta (and the older
// /etc/sysconfig/kalvesta); every program reads the same files at its start.
struct Settings {
  std::string config_server;  // KALVESTA_CONFIG_SERVER: default ConfigServer of a new configuration
};
const Settings& GetSettings();  // read once, at first use
// One variable's value, or the default when unset or empty.
std::string SettingOr(const char* name, std::string_view fallback);

// The NAME=value lines of a settings file as the service manager reads
// them: blank lines and lines starting with '#' or ';' are skipped, a value
// between matching quotes loses them.
std::vector<std::pair<std::string, std::string>> ParseSettingsFile(std::string_view text);
// Sets each variable of the files, in order, that the environment does not
// hold yet, so a variable given to the process and then the first file win.
// Missing or unreadable files are skipped.
inline constexpr std::string_view kSettingsFile = "/etc/default/kalvesta";
inline constexpr std::string_view kLegacySettingsFile = "/etc/sysconfig/kalvesta";
void LoadSettingsFiles(const std::vector<std::string>& paths = {std::string(kSettingsFile),
                                                                std::string(kLegacySettingsFile)});

inline constexpr std::string_view kDefaultConfigServer = "https://central.kalvesta.net";

}  // namespace kv::config
