// Commands on this host's files and logs: reset, configserver, log, logs,
// logui; and the edge-only scan and check.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "commands.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "rpcserver/rpcserver.h"
#include "logging/logging.h"
#include "models/models.h"
#include "netwk/netwk.h"
#include "rpcclient/rpcclient.h"
#include "util/util.h"

namespace kv::cmd {
namespace {

namespace fs = std::filesystem;

std::string Word(const std::vector<std::string>& args, size_t i) { return args.size() > i ? args[i] : ""; }

void PrintFailure(std::ostream& out, std::string_view what, const fs::path& path, const std::error_code& ec) {
  out << fmt::format("{} {}: {}\n", what, path.string(), util::ErrnoText(ec.value()));
}

// Every entry of the folder whose name passes keep; the folder stays.
void RemoveEntries(const fs::path& folder, std::ostream& out, const std::function<bool(const std::string&)>& wanted) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    PrintFailure(out, "open", folder, ec);
    return;
  }
  for (const fs::directory_entry& entry : it) {
    if (!wanted(entry.path().filename().string())) continue;
    std::error_code removed;
    fs::remove_all(entry.path(), removed);
    if (removed) PrintFailure(out, "remove", entry.path(), removed);
  }
}

// What stops the agent that answers: the service through its manager; an
// agent in the foreground only from its own terminal.
std::string StopAgentStep() {
  if (ServiceStatusWord() == "Running") return "sudo systemctl stop kalvesta";
  return "end the foreground `kalvesta run` with Ctrl-C";
}

int Reset() {
  // A running agent would be left serving a configuration that is gone and
  // keep its ports; it is stopped first, by its user.
  if (rpcserver::SocketAnswers(config::AgentSocket())) {
    std::cerr << "stop the agent first: " << StopAgentStep() << "\n";
    return 1;
  }
  logging::DisableFileLogging();  // log lines go to standard output
  ResetFiles({std::string(config::ConfigDir), std::string(config::LogDir)}, std::string(config::SocketDir),
             std::cout);
  // A link in the folder's place is not followed (the agent replaces it).
  const fs::path agent_dir(config::AgentSocketDir);
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(agent_dir, ec)))
    RemoveEntries(agent_dir, std::cout, [](const std::string&) { return true; });
  return 0;
}

util::Status SaveConfigServer(models::ConfigManager& manager, const std::string& server) {
  std::unique_lock lock(manager.StoreMutex());
  (void)manager.LoadWhileLocked();
  manager.GetConfigInstance()->ConfigServer = server;
  return manager.SaveWhileLocked();
}

int ConfigServer(const std::vector<std::string>& args) {
  models::ConfigManager& manager = models::GetConfigManagerClient();
  if (args.size() > 2) {
    auto server = netwk::ParseServerURL(util::TrimSpace(args[2]));
    if (!server)
      return Usage(fmt::format("'configserver' requires a URL such as https://central.example.com ({})",
                               server.error().msg));
    if (auto made = manager.CreateIfMissing(); !made) return Failed("failed to save configuration", made.error());
    if (auto saved = SaveConfigServer(manager, *server); !saved) {
      if (!SaveConfigServer(manager, *server)) return Failed("failed to save configuration", saved.error());
    }
  }
  (void)manager.Load();
  if (auto why = manager.Unconfigured()) return NotConfigured("configserver", *why);
  fmt::print("Config server : {}\n", manager.GetConfigCopyClient().ConfigServer);
  return 0;
}

// What a user can do about a log that cannot be opened.
std::string_view LogNextStep(bool agents, int error) {
  if (error == ENOENT) return agents ? "the agent has written no log yet" : "kalvesta-ui has written no log yet";
  if (error == EACCES && agents) return "add your user to the group kalvesta";
  return "";
}

// "log" and "logui": a file that cannot be read is one failure, said once.
int FollowLog(std::string_view what, const std::string& path, const std::vector<std::string>& args) {
  if (::access(path.c_str(), R_OK) != 0) {
    const int error = errno;
    const std::string_view next = LogNextStep(what == "log", error);
    return Failed(what, util::Error{fmt::format("open {}: {}{}{}", path, util::ErrnoText(error),
                                                next.empty() ? "" : ": ", next)});
  }
  fmt::print("Watching: {}   (press ^C to cancel)\n", path);
  std::fflush(stdout);
  util::TailAndFollow(path, LogLineCount(Word(args, 2)));
  return 0;
}

int Scan() {
  rpcclient::RPCClient rpc;
  if (auto done = rpc.ElevateCall("Daemon.ScannerControl", {{"Command", std::string("scan-once")}},
                                  config::AgentSocket());
      !done) {
    return Failed("scan", done.error());
  }
  fmt::print("Scanning...\n");
  return 0;
}

}  // namespace

void ResetFiles(const std::vector<std::string>& folders, const std::string& socket_dir, std::ostream& out) {
  for (const std::string& folder : folders) RemoveEntries(folder, out, [](const std::string&) { return true; });
  RemoveEntries(socket_dir, out, [](const std::string& name) { return name.starts_with("kalvesta"); });
}

int LogLineCount(const std::string& word) {
  int count = 0;
  const char* end = word.data() + word.size();
  const auto [next, ec] = std::from_chars(word.data(), end, count);
  return ec == std::errc() && next == end && count >= 0 ? count : 10;
}

std::optional<int> RunSystemCommand(const std::string& word, const std::vector<std::string>& args) {
  if (word == "reset") return Reset();
  if (word == "configserver") return ConfigServer(args);
  if (word == "log" || word == "logs") return FollowLog("log", config::LogFile(), args);
  if (word == "logui") return FollowLog("logui", config::UILogFile(), args);
  if (word == "scan" || word == "check") {
    // The scanner and the edge dependency checks exist only in edge builds.
    if (!config::IsEdgeNode()) {
      fmt::print("This command is not supported on this version.\n");
      return 0;
    }
    if (word == "scan") return Scan();
    const daemon::EdgeNode& edge = daemon::GetEdgeNode();
    if (!edge.check) {
      fmt::print("This program was built without the edge node's checks.\n");
      return 1;
    }
    return edge.check();
  }
  return std::nullopt;
}

}  // namespace kv::cmd
