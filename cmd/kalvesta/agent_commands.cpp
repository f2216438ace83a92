// Commands that run or talk to the agent: run, login, logout, tunnel, sync,
// autostart and loglevel.
#include <fmt/format.h>

#include <cstdio>

#include "client/client.h"
#include "commands.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "logging/logging.h"
#include "rpcclient/rpcclient.h"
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
  if (!done) fmt::print("login: {}\n", done.error().msg);
  if (done && *done) {
    fmt::print("{} is authenticated\n", user);
    Agent().TunnelControl("start");
  } else {
    fmt::print("login failed...\n");
  }
  return 0;
}

int Logout() {
  Agent().Logout();
  Agent().TunnelControl("stop");
  return 0;
}

int Tunnel(const std::vector<std::string>& args) {
  const std::string word = util::ToLower(Word(args, 2));
  if (word == "start" || word == "stop") Agent().TunnelControl(word);
  else if (word.empty() || word == "status")
    fmt::print("Tunnel status: {}\n", util::RunningWords[wireguard::GetTunnelState()]);
  else
    fmt::print("tunnel [status|start|stop]\n");
  return 0;
}

int Sync() {
  // Without an agent the sync runs here; the command runs as root.
  if (!Agent().RunAgentSync()) daemon::RunSyncTask();
  return 0;
}

int Autostart(const std::vector<std::string>& args) {
  if (args.size() > 2) {
    auto on = util::YesNoToBool(util::ToLower(args[2]));
    if (!on) return Usage("'autostart' invalid parameter");
    Agent().TunnelAutoStart(*on);
  }
  models::ConfigManager& manager = models::GetConfigManagerClient();
  (void)manager.Load();
  fmt::print("Autostart : {}\n", util::EnabledWords[manager.GetConfigCopyClient().AutoStart]);
  return 0;
}

constexpr std::string_view kLevelWords[] = {"panic", "fatal", "error", "warn", "info", "debug", "trace"};

int LogLevel(const std::vector<std::string>& args) {
  rpcclient::RPCClient rpc;
  std::string current;
  if (auto reply = rpc.ElevateCall("Daemon.GetLogLevel", {}, config::AgentSocket()); !reply)
    fmt::print("{}\n", reply.error().msg);
  else if (const auto* level = common::Find<std::string>(*reply, "LogLevel"))
    current = *level;
  if (args.size() <= 2) {
    fmt::print("Log level is '{}'\n", current);
    return 0;
  }
  const std::string wanted = util::ToLower(util::TrimSpace(args[2]));
  if (std::ranges::find(kLevelWords, wanted) == std::end(kLevelWords))
    return Usage(fmt::format("'loglevel' requires [error|warn|info|debug|trace], current is '{}'", current));
  std::string now_set;
  auto reply = rpc.ElevateCall("Daemon.SetLogLevel", {{"LogLevel", wanted}}, config::AgentSocket());
  if (!reply) fmt::print("{}\n", reply.error().msg);
  else if (const auto* level = common::Find<std::string>(*reply, "LogLevel")) now_set = *level;
  fmt::print("Log level is '{}'\n", now_set);
  models::ConfigManager& manager = models::GetConfigManagerClient();
  std::unique_lock lock(manager.StoreMutex());
  manager.GetConfigInstance()->LogLevel = wanted;
  if (auto saved = manager.SaveWhileLocked(); !saved) fmt::print("{}\n", saved.error().msg);
  return 0;
}

// The foreground service: logs to the file at the configured level.
int Run() {
  const models::Config cfg = models::GetConfigManagerClient().GetConfigCopyClient();
  logging::Level level = logging::Level::Info;
  if (config::DevMode()) level = logging::Level::Trace;
  else if (auto parsed = logging::ParseLevel(cfg.LogLevel)) level = *parsed;
  logging::EnableLogging(config::LogFile(), level);
  models::GetAppStateManager().SetAgent("Running");
  (void)daemon::Control({"run"});
  return 0;
}

}  // namespace

int Usage(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  return 2;
}

std::optional<int> RunAgentCommand(const std::string& word, const std::vector<std::string>& args) {
  if (word == "run") return Run();
  if (word == "login") return Login(args);
  if (word == "logout") return Logout();
  if (word == "tunnel" || word == "tunnels") return Tunnel(args);
  if (word == "sync") return Sync();
  if (word == "autostart") return Autostart(args);
  if (word == "loglevel") return LogLevel(args);
  return std::nullopt;
}

int RunService() {
  logging::EnableLogging(config::LogFile(), logging::Level::Info);
  logging::Info("Kalvesta Agent is running as a service");
  models::GetAppStateManager().SetAgent("Running");
  models::GetAppStateManager().SetService("Running");
  (void)daemon::Control({});
  return 0;
}

}  // namespace kv::cmd
