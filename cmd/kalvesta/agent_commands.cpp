// Commands that run, install or talk to the agent: run, login, logout,
// tunnel, sync, autostart, loglevel, agent, install and uninstall.
#include <fmt/format.h>

#include <pwd.h>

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

client::AgentClient& Agent() {
  static rpcclient::RPCClient rpc;
  static client::AgentClient agent(rpc, models::GetConfigManagerClient());
  return agent;
}

int Login(const std::vector<std::string>& args) {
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
  } else if (word.empty() || word == "status") {
    fmt::print("Tunnel status: {}\n", TunnelWord());
  } else {
    fmt::print("tunnel [status|start|stop]\n");
  }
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
  fmt::print("Autostart : {}\n", util::EnabledWords[models::GetConfigManagerClient().GetConfigCopyClient().AutoStart]);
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

// The service manager's word for the agent, "Not Installed" when unknown.
std::string ServiceStatusWord() {
  auto status = daemon::Control({"status"});
  if (!status || *status == "Unknown") return "Not Installed";
  return *status;
}

int Agent(const std::vector<std::string>& args) {
  const std::string status = ServiceStatusWord();
  const std::string word = util::ToLower(Word(args, 2));
  if (word != "stop" && word != "start") {
    fmt::print("Kalvesta service status: {}\n", status);
    return 0;
  }
  if (word == "stop" && status == "Stopped") return Usage("'agent' is not running");
  if (word == "start" && status == "Running") return Usage("'agent' is already running");
  fmt::print("{} service\n", word == "stop" ? "Stop" : "Start");
  std::fflush(stdout);
  const std::string now = daemon::Control({word}).value_or("Unknown");
  models::GetAppStateManager().SetAgent(now);
  fmt::print("Kalvesta Agent is {}\n", now);
  return 0;
}

// Members of the group may change the agent's state over the local channel;
// the user who ran "install" through sudo becomes one.
void EnsureAgentGroup() {
  if (auto made = util::Run({"groupadd", "-f", "kalvesta"}); !made)
    fmt::print("cannot create the group kalvesta: {}\n", made.error().msg);
  const char* user = std::getenv("SUDO_USER");
  if (user == nullptr || *user == '\0' || *user == '-' || ::getpwnam(user) == nullptr) return;
  if (std::string_view(user) == "root") return;
  if (auto added = util::Run({"usermod", "-a", "-G", "kalvesta", user}); !added)
    fmt::print("cannot add {} to the group kalvesta: {}\n", user, added.error().msg);
  else
    fmt::print("{} may now control the agent (group kalvesta; takes effect at the next login)\n", user);
}

int Install() {
  fmt::print("Installing Kalvesta Agent...\n");
  std::fflush(stdout);
  if (ServiceStatusWord() != "Not Installed") {
    fmt::print("Kalvesta Agent is already installed.\n");
    return 0;
  }
  daemon::SetupConfigDir();
  EnsureAgentGroup();
  (void)daemon::Control({"install"});
  const std::string status = daemon::Control({"start"}).value_or("Unknown");
  fmt::print("Kalvesta daemon status is {}\n", status);
  fmt::print("Installation complete.\n");
  return 0;
}

int Uninstall() {
  fmt::print("Uninstalling Kalvesta Agent...\n");
  std::fflush(stdout);
  (void)wireguard::WireguardTunnelStop();
  if (daemon::Control({"status"}).value_or("Unknown") == "Running") {
    fmt::print("Stopping Kalvesta Agent\n");
    std::fflush(stdout);
    (void)daemon::Control({"stop"});
  }
  if (daemon::Control({"status"}).value_or("Unknown") != "Unknown") (void)daemon::Control({"uninstall"});
  fmt::print("Uninstall complete.\n");
  return 0;
}

}  // namespace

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
