// Service control: the unit for the host's service manager, the actions
// done through `systemctl`, and running the service program in the
// foreground until SIGINT or SIGTERM.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "config/config.h"
#include "daemon/daemon.h"
#include "logging/logging.h"
#include "rpcclient/rpcclient.h"
#include "unitfile/unitfile.h"

namespace kv::daemon {
namespace {

// The service manager's three states, in order.
constexpr std::string_view kStatusWords[] = {"Unknown", "Running", "Stopped"};
enum class ServiceStatus { Unknown = 0, Running = 1, Stopped = 2 };

std::string StatusWord(ServiceStatus status) { return std::string(kStatusWords[static_cast<int>(status)]); }

std::string UnitName() { return unitfile::kUnitName; }

util::Status Systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = util::Run(argv, {.timeout = std::chrono::seconds(60)});
  if (!run) return std::unexpected(run.error());
  return {};
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool Installed() { return Exists(UnitPath()) || Exists(PackagedUnitPath()); }

ServiceStatus QueryStatus() {
  if (!Installed()) return ServiceStatus::Unknown;
  auto run = util::RunUnchecked({"systemctl", "is-active", UnitName()}, {.timeout = std::chrono::seconds(30)});
  if (!run) return ServiceStatus::Unknown;
  const std::string state = util::TrimSpace(run->out);
  if (state == "active" || state == "reloading" || state == "activating") return ServiceStatus::Running;
  if (state == "inactive" || state == "failed" || state == "deactivating") return ServiceStatus::Stopped;
  return ServiceStatus::Unknown;
}

unitfile::NodeKind OwnNodeKind() { return config::IsEdgeNode() ? unitfile::NodeKind::EdgeNode : unitfile::NodeKind::Client; }

util::Status WriteUnit() {
  const std::string path = UnitPath();
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << unitfile::RenderUnit(util::SelfExecutable(), OwnNodeKind());
    if (!out.flush()) return util::Fail(fmt::format("cannot write {}", tmp));
  }
  std::error_code ec;
  std::filesystem::permissions(tmp, std::filesystem::perms(0644), ec);
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return util::Fail(fmt::format("cannot write {}: {}", path, ec.message()));
  }
  return {};
}

// Writes and enables the unit; a step that fails takes back the ones before
// it, so a failed install leaves no unit behind.
util::Status Install() {
  if (Exists(PackagedUnitPath())) return util::Fail("the service is already installed by the package (" + PackagedUnitPath() + ")");
  if (Exists(UnitPath())) return util::Fail("the service is already installed (" + UnitPath() + ")");
  if (auto written = WriteUnit(); !written) return written;
  util::Status done = Systemctl({"daemon-reload"});
  if (done) done = Systemctl({"enable", UnitName()});
  if (done) return {};
  std::error_code ec;
  std::filesystem::remove(UnitPath(), ec);
  (void)Systemctl({"daemon-reload"});
  return done;
}

util::Status Uninstall() {
  if (!Exists(UnitPath()) && Exists(PackagedUnitPath()))
    return util::Fail("the service belongs to the package: remove it with apt remove");
  if (!Exists(UnitPath())) return util::Fail("the service is not installed");
  if (auto disabled = Systemctl({"disable", UnitName()}); !disabled) return disabled;
  std::error_code ec;
  if (!std::filesystem::remove(UnitPath(), ec)) return util::Fail(fmt::format("cannot remove {}: {}", UnitPath(), ec.message()));
  return Systemctl({"daemon-reload"});
}

util::Status DoAction(const std::string& action) {
  if (action == "install") return Install();
  if (action == "uninstall") return Uninstall();
  if (!Installed()) return util::Fail("the service is not installed");
  return Systemctl({action, UnitName()});
}

// Starts the program, waits for SIGINT or SIGTERM, stops it. The program
// stays alive to the process's end: its background tasks still use it.
util::Status RunService() {
  struct Stopped {
    std::mutex mu;
    std::condition_variable cv;
    bool signalled = false;
  };
  auto stopped = std::make_shared<Stopped>();
  auto watch = rpcserver::WatchShutdownSignals([stopped](int) {
    std::lock_guard lock(stopped->mu);
    stopped->signalled = true;
    stopped->cv.notify_all();
  });
  static auto program = std::make_shared<Program>(std::make_shared<rpcclient::RPCClient>());
  if (auto started = program->Start(IsInteractive()); !started) return started;
  {
    std::unique_lock lock(stopped->mu);
    stopped->cv.wait(lock, [&] { return stopped->signalled; });
  }
  return program->Stop();
}

}  // namespace

std::string UnitPath() { return std::string(unitfile::kLocalUnitDir) + "/" + unitfile::kUnitName; }

std::string PackagedUnitPath() { return std::string(unitfile::kPackageUnitDir) + "/" + unitfile::kUnitName; }

bool IsInteractiveFor(const char* invocation_id, pid_t parent) {
  // What the service manager starts carries its INVOCATION_ID and is a
  // child of PID 1. Either alone is no proof: shells of a CI job inherit the
  // variable, and an orphaned command is adopted by PID 1.
  const bool service = invocation_id != nullptr && *invocation_id != '\0' && parent == 1;
  return !service;
}

bool IsInteractive() { return IsInteractiveFor(std::getenv("INVOCATION_ID"), ::getppid()); }

util::Result<std::string> Control(const std::vector<std::string>& actions) {
  const std::string action = actions.empty() ? "" : util::ToLower(actions.front());
  if (action.empty() || action == "run") {
    auto run = RunService();
    if (!run) logging::Error("Cannot start the service in the console: {}", run.error().msg);
    if (!run) return std::unexpected(run.error());
    return std::string();
  }
  if (action == "status") return StatusWord(QueryStatus());
  if (action == "sync") {
    NotifyUINow();
    return std::string();
  }
  static const std::vector<std::string> kActions{"start", "stop", "restart", "install", "uninstall"};
  if (!util::IsInSlice(action, kActions)) {
    std::fputs("usage: kalvesta [action]\n", stdout);
    std::fputs("valid actions: start, stop, status, restart, install, uninstall\n", stdout);
    return StatusWord(QueryStatus());
  }
  // The caller reports a failure: the command line on its standard error.
  const util::Status done = DoAction(action);
  if (!done) logging::Debug("{} of the service: {}", action, done.error().msg);
  NotifyUINow();  // the command ends next: a notice in the background would die with it
  if (!done) return std::unexpected(done.error());
  return StatusWord(QueryStatus());
}

}  // namespace kv::daemon
