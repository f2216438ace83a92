// The edge node's start-up task and the parts of it the agent's methods and
// the command line reach.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/common.h"
#include "config/config.h"
#include "edgenode/edgenode.h"
#include "elib/elib.h"
#include "emodels/emodels.h"
#include "handlers/handlers.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "scanner/scanner.h"
#include "webserver/webserver.h"

namespace kv::edgenode {
namespace {

// A default route is waited for this many one-second attempts; the start-up
// goes on without one.
constexpr int kNetworkAttempts = 30;

// A developer's machine never starts scanning by itself, and the saved file
// keeps it that way.
void KeepDevelopersFromScanning(emodels::EdgeConfigManager& manager) {
  {
    std::unique_lock lock(manager.ConfigMutex());
    manager.GetConfigInstance()->Scan.Auto = false;
  }
  if (auto saved = manager.Save(); !saved) logging::Error("{}", saved.error().msg);
}

void StartWebSite(const std::string& port) {
  handlers::BuildTemplatesHTML();
  webserver::WebServerInst& site = webserver::GetWebServer();
  site.SetPort(port);
  site.ManageServer(true);
}

}  // namespace

void EdgeNodeStartup() {
  logging::Info("Starting Edge Node Server");
  common::RegisterTypes();
  emodels::DBinit();
  (void)netwk::WaitForNetwork(kNetworkAttempts);
  emodels::EdgeConfigManager& manager = emodels::GetEdgeConfigManager();
  (void)manager.Load();
  if (config::DevMode()) KeepDevelopersFromScanning(manager);
  elib::CheckNFTSetup();
  scanner::ScannerStartup();
  std::thread(elib::MonitorStartup).detach();  // waits 10 s before it may start
  // The rules and relays of the stored forwards; the site need not wait.
  std::thread([] { elib::SetupForwards(); }).detach();
  StartWebSite(manager.GetConfigCopy().Server.Port);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    elib::FollowMeshAddress();
  }
}

int CheckDependencies() {
  std::vector<std::string_view> failed;
  // One line per check, the reason on the same line.
  auto report = [&](std::string_view what, const util::Status& ready) {
    if (ready) {
      fmt::print("{} is available\n", what);
      return;
    }
    failed.push_back(what);
    const std::string& why = ready.error().msg;
    fmt::print("{} is NOT available{}{}\n", what, why.empty() ? "" : ": ", why);
  };
  const auto yes_no = [](bool ready) { return ready ? util::Status{} : util::Fail(""); };
  report("WireGuard", yes_no(elib::CheckDependencyWireguard()));
  report("nftables", elib::CheckDependencyNftables());
  report("nmap", yes_no(elib::CheckDependencyNmap()));
  if (auto kernel = elib::CheckDependencyKernelModules(); !kernel) {
    failed.push_back("kernel");
    fmt::print("{}\n", kernel.error().msg);
  } else {
    fmt::print("kernel is okay\n");
  }
  if (failed.empty()) return 0;
  std::fflush(stdout);
  fmt::print(stderr, "check: not ready: {} (see the lines above)\n", fmt::join(failed, ", "));
  return 1;
}

daemon::EdgeNode Services() {
  return {
      .startup = [] { EdgeNodeStartup(); },
      .set_http_port = [](const std::string& port) { webserver::GetWebServer().SetPort(port); },
      .scan_once = [] { scanner::GetScannerInstance().Start(false); },
      .check = CheckDependencies,
      .shutdown = elib::TeardownForwarding,
  };
}

}  // namespace kv::edgenode
