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

namespace kv::daemon {
namespace {

constexpr std::string_view kUnitDir = "/etc/systemd/system";

// The service manager's three states, in order.
constexpr std::string_view kStatusWords[] = {"Unknown", "Running", "Stopped"};
enum class ServiceStatus { Unknown = 0, Running = 1, Stopped = 2 };

std::string StatusWord(ServiceStatus status) { return std::string(kStatusWords[static_cast<int>(status)]); }

std::string UnitName() { return Program::Name() + ".service"; }

util::Status Systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = util::Run(argv, {.timeout = std::chrono::seconds(60)});
  if (!run) return std::unexpected(run.error());
  return {};
}

ServiceStatus QueryStatus() {
  std::error_code ec;
  if (!std::filesystem::exists(UnitPath(), ec)) return ServiceStatus::Unknown;
  auto run = util::RunUnchecked({"systemctl", "is-active", UnitName()}, {.timeout = std::chrono::seconds(30)});
  if (!run) return ServiceStatus::Unknown;
  const std::string state = util::TrimSpace(run->out);
  if (state == "active" || state == "reloading" || state == "activating") return ServiceStatus::Running;
  if (state == "inactive" || state == "failed" || state == "deactivating") return ServiceStatus::Stopped;
  return ServiceStatus::Unknown;
}

util::Status WriteUnit() {
  const std::string path = UnitPath();
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << RenderUnit(util::SelfExecutable());
    if (!out.flush()) return util::Fail(fmt::format("cannot write {}", tmp));
  }
  std::error_code ec;
  std::filesystem::permissions(tmp, std::filesystem::perms(0644), ec);
  std::filesystem::rename(tmp, path, ec);
  if (ec) return util::Fail(fmt::format("cannot write {}: {}", path, ec.message()));
  return {};
}

util::Status Install() {
  std::error_code ec;
  if (std::filesystem::exists(UnitPath(), ec)) return util::Fail("Init already exists: " + UnitPath());
  if (auto written = WriteUnit(); !written) return written;
  if (auto reloaded = Systemctl({"daemon-reload"}); !reloaded) return reloaded;
  return Systemctl({"enable", UnitName()});
}

util::Status Uninstall() {
  (void)Systemctl({"disable", UnitName()});
  std::error_code ec;
  if (!std::filesystem::remove(UnitPath(), ec)) return util::Fail("Failed to remove " + UnitPath());
  return Systemctl({"daemon-reload"});
}

util::Status DoAction(const std::string& action) {
  if (action == "install") return Install();
  if (action == "uninstall") return Uninstall();
  std::error_code ec;
  if (!std::filesystem::exists(UnitPath(), ec)) return util::Fail("the service is not installed");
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

std::string UnitPath() {
  return std::string(kUnitDir) + "/" + UnitName();
}

std::string RenderUnit(const std::string& executable) {
  return fmt::format(
      "[Unit]\n"
      "Description=\n"
      "ConditionFileIsExecutable={0}\n"
      "Requires=network.target\n"
      "After=network-online.target syslog.target\n"
      "\n"
      "[Service]\n"
      "StartLimitInterval=5\n"
      "StartLimitBurst=10\n"
      "ExecStart={0}\n"
      "Restart=on-success\n"
      "SuccessExitStatus=1 2 8 SIGKILL\n"
      "RestartSec=120\n"
      "EnvironmentFile=-/etc/sysconfig/{1}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      executable, Program::Name());
}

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
  if (auto done = DoAction(action); !done) logging::Error("{}", done.error().msg);
  NotifyUINow();  // the command ends next: a notice in the background would die with it
  return StatusWord(QueryStatus());
}

}  // namespace kv::daemon
