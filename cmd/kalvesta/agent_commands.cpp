// Commands that run, install or talk to the agent: run, login, logout,
// tunnel, sync, autostart, loglevel, agent, install and uninstall.
#include <fmt/format.h>

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <filesystem>

#include <cstdio>
#include <cstdlib>

#include "client/client.h"
#include "commands.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "logging/logging.h"
#include "rpcclient/rpcclient.h"
#include "rpcserver/rpcserver.h"
#include "wireguard/wireguard.h"

namespace kv::cmd {
namespace {

std::string Word(const std::vector<std::string>& args, size_t i) { return args.size() > i ? args[i] : ""; }

// One line of a command's error text: systemctl's own may run over several.
std::string OneLine(std::string text) {
  std::ranges::replace(text, '\n', ' ');
  return util::TrimSpace(text);
}

client::AgentClient& Agent() {
  static rpcclient::RPCClient rpc;
  static client::AgentClient agent(rpc, models::GetConfigManagerClient());
  return agent;
}

int Login(const std::vector<std::string>& args) {
  // Logging in sets a node up: as root on a new node the identity is made
  // here, where /etc is writable (the service's unit keeps it read-only).
  if (auto made = models::GetConfigManagerClient().CreateIfMissing(); !made)
    logging::Debug("login: no configuration made: {}", made.error().msg);
  const std::string user = util::ToLower(args.size() > 2 ? args[2] : util::InputText("Username"));
  const std::string password = args.size() > 3 ? args[3] : util::InputPass("Password");
  auto done = Agent().LoginAgent(user, password);
  if (!done) return Failed("login failed", done.error());
  if (!*done) {
    const std::string why = password.empty() ? "no password given" : "the agent did not confirm the login";
    return Failed("login failed", util::Error{why});
  }
  fmt::print("{} is authenticated\n", user);
  if (auto started = Agent().TunnelControl("start"); !started) return Failed("tunnel start", started.error());
  return 0;
}

int Logout() {
  if (auto done = Agent().Logout(); !done) return Failed("logout", done.error());
  if (auto stopped = Agent().TunnelControl("stop"); !stopped) return Failed("tunnel stop", stopped.error());
  fmt::print("Logged out\n");
  return 0;
}

// The agent's word: a normal user cannot look at the device. This process's
// own look when no agent answers.
std::string_view TunnelWord() {
  if (auto state = Agent().GetAppState()) return util::RunningWords[state->Tunnel == "Running"];
  return util::RunningWords[wireguard::GetTunnelState()];
}

int Tunnel(const std::vector<std::string>& args) {
  const std::string word = util::ToLower(Word(args, 2));
  if (word == "start" || word == "stop") {
    if (auto done = Agent().TunnelControl(word); !done) return Failed("tunnel " + word, done.error());
  } else if (!word.empty() && word != "status") {
    return Usage("'tunnel' requires [status|start|stop]");
  }
  // After a change too: the state the agent now reports.
  fmt::print("Tunnel status: {}\n", TunnelWord());
  return 0;
}

int Sync() {
  auto asked = Agent().RunAgentSync();
  if (asked) return 0;
  if (!client::AgentNotRunning(asked.error())) return Failed("sync", asked.error());
  // Without an agent the sync runs here; the command runs as root.
  auto done = daemon::SyncTask(daemon::AgentSyncHooks());
  if (done) return 0;
  std::string why = done.error().msg;
  if (why.starts_with("sync - ")) why.erase(0, 7);  // the log's lead
  return Failed("sync", util::Error{why});
}

int Autostart(const std::vector<std::string>& args) {
  if (args.size() > 2) {
    auto on = util::YesNoToBool(util::ToLower(args[2]));
    if (!on) return Usage("'autostart' invalid parameter");
    if (auto done = Agent().TunnelAutoStart(*on); !done) return Failed("autostart", done.error());
  }
  (void)ReloadConfig();
  const models::ConfigManager& manager = models::GetConfigManagerClient();
  if (auto why = manager.Unconfigured()) return NotConfigured("autostart", *why);
  fmt::print("Autostart : {}\n", util::EnabledWords[manager.GetConfigCopyClient().AutoStart]);
  return 0;
}

constexpr std::string_view kLevelWords[] = {"panic", "fatal", "error", "warn", "info", "debug", "trace"};

int LogLevel(const std::vector<std::string>& args) {
  rpcclient::RPCClient rpc;
  std::string current;
  auto asked = rpc.ElevateCall("Daemon.GetLogLevel", {}, config::AgentSocket());
  if (!asked) return Failed("loglevel", asked.error());
  if (const auto* level = common::Find<std::string>(*asked, "LogLevel")) current = *level;
  if (args.size() <= 2) {
    fmt::print("Log level is '{}'\n", current);
    return 0;
  }
  const std::string wanted = util::ToLower(util::TrimSpace(args[2]));
  if (std::ranges::find(kLevelWords, wanted) == std::end(kLevelWords))
    return Usage(fmt::format("'loglevel' requires [error|warn|info|debug|trace], current is '{}'", current));
  std::string now_set;
  auto reply = rpc.ElevateCall("Daemon.SetLogLevel", {{"LogLevel", wanted}}, config::AgentSocket());
  if (!reply) return Failed("loglevel", reply.error());
  if (const auto* level = common::Find<std::string>(*reply, "LogLevel")) now_set = *level;
  fmt::print("Log level is '{}'\n", now_set);
  models::ConfigManager& manager = models::GetConfigManagerClient();
  std::unique_lock lock(manager.StoreMutex());
  manager.GetConfigInstance()->LogLevel = wanted;
  if (auto saved = manager.SaveWhileLocked(); !saved)
    return Failed("loglevel: cannot save the configuration", saved.error());
  return 0;
}

// The desktop program's users (the privileged group) may read the agent's log.
logging::RotationSettings AgentLogRotation() {
  return {.reader_group = std::string(rpcserver::kPrivilegedGroup)};
}

// The foreground service: logs to the file at the configured level.
int Run() {
  const models::Config cfg = models::GetConfigManagerClient().GetConfigCopyClient();
  logging::Level level = logging::Level::Info;
  if (config::DevMode()) level = logging::Level::Trace;
  else if (auto parsed = logging::ParseLevel(cfg.LogLevel)) level = *parsed;
  logging::EnableLogging(config::LogFile(), level, AgentLogRotation());
  models::GetAppStateManager().SetAgent("Running");
  (void)daemon::Control({"run"});
  return 0;
}

int Agent(const std::vector<std::string>& args) {
  const std::string status = ServiceStatusWord();
  const std::string word = util::ToLower(Word(args, 2));
  if (word != "stop" && word != "start") {
    fmt::print("Kalvesta service status: {}\n", status);
    return 0;
  }
  if (status == "Not Installed") return Usage("'agent' is not installed (sudo kalvesta install)");
  if (word == "stop" && status == "Stopped") return Usage("'agent' is not running");
  if (word == "start" && status == "Running") return Usage("'agent' is already running");
  fmt::print("{} service\n", word == "stop" ? "Stop" : "Start");
  std::fflush(stdout);
  auto now = daemon::Control({word});
  if (!now) return Failed("agent " + word, util::Error{OneLine(now.error().msg)});
  models::GetAppStateManager().SetAgent(*now);
  fmt::print("Kalvesta Agent is {}\n", *now);
  return 0;
}

// A failed step of install or uninstall: one line on standard error saying
// what failed and what to do, and the exit status 1.
int StepFailed(std::string_view what, const util::Error& error, std::string_view next) {
  return Failed(what, util::Error{fmt::format("{}. {}", OneLine(error.msg), next)});
}

constexpr const char* kGroup = rpcserver::kPrivilegedGroup.data();

bool GroupExists() { return ::getgrnam(kGroup) != nullptr; }

// Members of the group may change the agent's state over the local channel;
// the user who ran "install" through sudo becomes one. Whether this call
// made the group, so that a failed install can take it back.
util::Result<bool> EnsureAgentGroup() {
  const bool made = !GroupExists();
  if (made) {
    if (auto added = util::Run({"groupadd", "--system", kGroup}); !added) return std::unexpected(added.error());
  }
  const char* user = std::getenv("SUDO_USER");
  if (user == nullptr || *user == '\0' || *user == '-' || ::getpwnam(user) == nullptr) return made;
  if (std::string_view(user) == "root") return made;
  if (auto added = util::Run({"usermod", "-a", "-G", kGroup, user}); !added)
    fmt::print("cannot add {} to the group {}: {}\n", user, kGroup, OneLine(added.error().msg));
  else
    fmt::print("{} may now control the agent (group {}; takes effect at the next login)\n", user, kGroup);
  return made;
}

util::Status RemoveAgentGroup() {
  if (!GroupExists()) return {};
  auto removed = util::Run({"groupdel", kGroup});
  if (!removed) return std::unexpected(removed.error());
  return {};
}

int Install() {
  fmt::print("Installing Kalvesta Agent...\n");
  std::fflush(stdout);
  if (ServiceStatusWord() != "Not Installed") {
    fmt::print("Kalvesta Agent is already installed.\n");
    return 0;
  }
  daemon::SetupConfigDir();
  auto group = EnsureAgentGroup();
  if (!group) return StepFailed("install: cannot create the group kalvesta", group.error(), "Nothing was installed");
  // Takes back what this install made: the unit, and the group when it was new.
  auto undo = [made_group = *group](bool unit) {
    if (unit) (void)daemon::Control({"uninstall"});
    if (made_group) (void)RemoveAgentGroup();
  };
  if (auto installed = daemon::Control({"install"}); !installed) {
    undo(false);
    return StepFailed("install: cannot install the service", installed.error(),
                      "Nothing was installed; check that systemd runs (systemctl is-system-running)");
  }
  auto started = daemon::Control({"start"});
  if (!started || *started != "Running") {
    const util::Error why = started ? util::Error{"the service is " + *started} : started.error();
    undo(true);
    return StepFailed("install: the service did not start", why,
                      "Nothing was installed; see journalctl -u kalvesta, then run sudo kalvesta install again");
  }
  fmt::print("Kalvesta daemon status is {}\n", *started);
  fmt::print("Installation complete.\n");
  return 0;
}

int Uninstall() {
  fmt::print("Uninstalling Kalvesta Agent...\n");
  std::fflush(stdout);
  if (std::filesystem::exists(daemon::PackagedUnitPath()) && !std::filesystem::exists(daemon::UnitPath()))
    return StepFailed("uninstall", util::Error{"the service belongs to the package kalvesta"},
                      "Remove it with sudo apt remove kalvesta (or kalvesta-edge)");
  (void)wireguard::WireguardTunnelStop();
  const std::string status = daemon::Control({"status"}).value_or("Unknown");
  if (status == "Running") {
    fmt::print("Stopping Kalvesta Agent\n");
    std::fflush(stdout);
    if (auto stopped = daemon::Control({"stop"}); !stopped)
      return StepFailed("uninstall: cannot stop the service", stopped.error(),
                        "Nothing was removed; stop it with sudo systemctl stop kalvesta, then run uninstall again");
  }
  if (status != "Unknown") {
    if (auto removed = daemon::Control({"uninstall"}); !removed)
      return StepFailed("uninstall: cannot remove the service", removed.error(),
                        "Run sudo kalvesta uninstall again once systemctl works");
  }
  if (auto removed = RemoveAgentGroup(); !removed)
    return StepFailed("uninstall: the service is removed, but not the group kalvesta", removed.error(),
                      "Remove it with sudo groupdel kalvesta");
  fmt::print("Uninstall complete.\n");
  return 0;
}

}  // namespace

std::string ServiceStatusWord() {
  auto status = daemon::Control({"status"});
  if (!status || *status == "Unknown") return "Not Installed";
  return *status;
}

std::optional<int> RunAgentCommand(const std::string& word, const std::vector<std::string>& args) {
  if (word == "run") return Run();
  if (word == "login") return Login(args);
  if (word == "logout") return Logout();
  if (word == "tunnel" || word == "tunnels") return Tunnel(args);
  if (word == "sync") return Sync();
  if (word == "autostart") return Autostart(args);
  if (word == "loglevel") return LogLevel(args);
  if (word == "agent") return Agent(args);
  if (word == "install") return Install();
  if (word == "uninstall") return Uninstall();
  return std::nullopt;
}

int RunService() {
  logging::EnableLogging(config::LogFile(), logging::Level::Info, AgentLogRotation());
  logging::Info("Kalvesta Agent is running as a service");
  models::GetAppStateManager().SetAgent("Running");
  models::GetAppStateManager().SetService("Running");
  (void)daemon::Control({});
  return 0;
}

}  // namespace kv::cmd
