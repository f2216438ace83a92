// The sync task: the agent's unit of periodic work.
#include <fmt/format.h>

#include <shared_mutex>

#include "config/config.h"
#include "daemon/daemon.h"
#include "logging/logging.h"
#include "relay/relay.h"
#include "rpcclient/rpcclient.h"
#include "wireguard/wireguard.h"

namespace kv::daemon {
namespace {

struct RunningFlag {
  std::shared_mutex mu;
  bool running = false;
};

RunningFlag& Running() {
  static RunningFlag flag;
  return flag;
}

constexpr std::string_view kScanning = "Scanning";
constexpr std::string_view kWaiting = "Waiting";

// Sets the sync word to "Waiting" on every way out of a download.
struct WaitingOnExit {
  ~WaitingOnExit() { models::GetAppStateManager().SetSync(std::string(kWaiting)); }
};

std::string TunnelWord(const SyncHooks& hooks) { return std::string(util::RunningWords[hooks.tunnel_up()]); }

}  // namespace

bool TaskRunning() {
  std::shared_lock lock(Running().mu);
  return Running().running;
}

void SetTaskRunning(bool running) {
  std::unique_lock lock(Running().mu);
  Running().running = running;
}

void NotifyUIofChange() {
  rpcclient::RPCClient client;
  auto done = client.ElevateCallApp("App.ConfigChanged", {});
  if (done) return;
  if (util::ErrorMatch(done.error(), {"connection refused", "cannot find the file", "no such file or directory"}))
    return;
  logging::Debug("sync - {}", done.error().msg);
}

SyncHooks AgentSyncHooks() {
  SyncHooks hooks;
  hooks.manager = &models::GetConfigManager();
  hooks.tunnel_up = wireguard::GetTunnelState;
  hooks.internet_up = [] { return netwk::IsInternetUp(); };
  hooks.download = [] { return ConfigDownload(models::GetConfigManager()); };
  hooks.apply = [](const models::Config& cfg) {
    (void)wireguard::WGCheckAddress(cfg);
    (void)wireguard::WGConfigUpdate(cfg);
    if (cfg.Wireguard.RelayHost) {
      logging::Debug("Relaying: {}", true);
      relay::SetupRelay(true);
    }
    wireguard::WGRoutesUpdate(cfg);
    relay::UpdateRelayRoutes(cfg);
  };
  hooks.tunnel_stop = [] { (void)wireguard::WireguardTunnelStop(); };
  hooks.notify = NotifyUIofChange;
  hooks.now = util::Time::Now;
  return hooks;
}

util::Status SyncTask(const SyncHooks& hooks) {
  models::AppStateManager& words = models::GetAppStateManager();
  models::ConfigManager& manager = *hooks.manager;
  words.SetAgent("Running");
  words.SetTunnel(TunnelWord(hooks));
  logging::Debug("sync - tunnel status: {}", words.GetTunnel());
  if (!hooks.internet_up()) {
    words.SetInternet("Offline");
    return util::Fail("sync - no Internet - waiting");
  }
  words.SetInternet("Online");
  if (words.GetSync() == kScanning) return util::Fail("sync - already running");
  (void)manager.Load();
  const models::Config before = manager.GetConfigCopy();
  if (before.GUID.empty()) return util::Fail("sync - no config yet - waiting");
  if (!before.Authenticated || before.AuthToken.empty()) {
    if (words.GetTunnel() == "Running") hooks.tunnel_stop();
    return util::Fail("sync - not authenticated - waiting");
  }
  if (words.GetTunnel() != "Running") return util::Fail("sync - no tunnel - waiting");
  if (words.GetSync() == kScanning) return util::Fail("sync - already running");

  const util::Time started = hooks.now();
  logging::Debug("sync - starting");
  words.SetSync(std::string(kScanning));
  WaitingOnExit waiting;
  if (auto downloaded = hooks.download(); !downloaded) {
    logging::Error("{}", downloaded.error().msg);
    return util::Fail("sync - cannot download config - waiting");
  }
  const models::Config cfg = manager.GetConfigCopy();
  const size_t peer_count = cfg.Wireguard.Peers.size();
  hooks.apply(cfg);
  if (auto saved = manager.Save(); !saved) logging::Debug("sync - failed to save config: {}", saved.error().msg);
  words.SetAgent("Running");
  words.SetTunnel(TunnelWord(hooks));
  logging::Info("sync - complete - {} peers in {:.1f}s", peer_count, hooks.now().SecondsSince(started));
  hooks.notify();
  return {};
}

void RunSyncTask(const SyncHooks& hooks) {
  SetTaskRunning(true);
  if (auto done = SyncTask(hooks); !done) logging::Error("{}", done.error().msg);
  SetTaskRunning(false);
}

void RunSyncTask() { RunSyncTask(AgentSyncHooks()); }

}  // namespace kv::daemon
