#include "config/config.h"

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
  std::string client_socket = std::string(SocketDir) + "/kalvesta-client.sock";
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
const std::string& ClientSocket() { return GetFacts().client_socket; }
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
