// The sync task: the agent's unit of periodic work.
#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "config/config.h"
#include "daemon/background.h"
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

// The desktop program's notice carries nothing and the program polls anyway:
// a quarter second is all it may cost, and its reply (a header and an empty
// map) is never more than a few dozen bytes.
constexpr std::chrono::milliseconds kNotifyLimit{250};
constexpr std::size_t kNotifyReplyLimit = 256;
// Desktop programs told of one change, one after the other: each logged-in
// user has one, and a user who never answers costs the quarter second.
constexpr std::size_t kMaxDesktopNotices = 16;

// One notice on its way at most; changes while it travels ask for one more.
struct Notifications {
  std::mutex mu;
  bool in_flight = false, again = false;
};

Notifications& TheNotifications() {
  static auto* notes = new Notifications;  // never destroyed: a notice may still travel at exit
  return *notes;
}

std::string TunnelWord(const SyncHooks& hooks) { return std::string(util::RunningWords[hooks.tunnel_up()]); }

constexpr std::string_view kAlreadyRunning = "sync - already running";

struct LastSyncRecord {
  std::mutex mu;
  LastSync last;
};

LastSyncRecord& TheLastSync() {
  static LastSyncRecord record;
  return record;
}

// The outcome as a person reads it: the log's "sync - " lead is dropped.
void RecordLastSync(const util::Time& at, const util::Status& outcome, const std::string& cause) {
  std::string error;
  if (!outcome) error = cause.empty() ? outcome.error().msg : cause;
  if (error.starts_with("sync - ")) error.erase(0, 7);
  LastSyncRecord& record = TheLastSync();
  std::lock_guard lock(record.mu);
  record.last = {at, outcome.has_value(), std::move(error)};
}

// The steps of one sync; a failed download leaves its own error in cause,
// which says more than the step's.
util::Status SyncSteps(const SyncHooks& hooks, std::string& cause) {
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
  if (words.GetSync() == kScanning) return util::Fail(std::string(kAlreadyRunning));
  (void)manager.Load();
  const models::Config before = manager.GetConfigCopy();
  if (before.GUID.empty()) return util::Fail("sync - no config yet - waiting");
  if (!before.Authenticated || before.AuthToken.empty()) {
    if (words.GetTunnel() == "Running") hooks.tunnel_stop();
    return util::Fail("sync - not authenticated - waiting");
  }
  if (words.GetTunnel() != "Running") return util::Fail("sync - no tunnel - waiting");
  if (words.GetSync() == kScanning) return util::Fail(std::string(kAlreadyRunning));

  const util::Time started = hooks.now();
  logging::Debug("sync - starting");
  words.SetSync(std::string(kScanning));
  WaitingOnExit waiting;
  if (auto downloaded = hooks.download(); !downloaded) {
    logging::Error("{}", downloaded.error().msg);
    cause = downloaded.error().msg;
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

}  // namespace

LastSync GetLastSync() {
  LastSyncRecord& record = TheLastSync();
  std::lock_guard lock(record.mu);
  return record.last;
}

bool TaskRunning() {
  std::shared_lock lock(Running().mu);
  return Running().running;
}

void SetTaskRunning(bool running) {
  std::unique_lock lock(Running().mu);
  Running().running = running;
}

void NotifyUINow() {
  const auto notify = [](uid_t uid, const std::string& path) {
    rpcclient::RPCClient client;
    // Only the user's own program hears it, whoever listens on the socket.
    const rpcclient::CallOptions options{.server_uid = uid, .timeout = kNotifyLimit, .max_reply = kNotifyReplyLimit};
    auto done = client.ElevateCall("App.ConfigChanged", {}, path, options);
    if (done) return;
    if (util::ErrorMatch(done.error(), {"connection refused", "cannot find the file", "no such file or directory"}))
      return;
    logging::Debug("sync - notice to the desktop program of uid {}: {}", uid, done.error().msg);
  };
  ForEachDesktopSocket(std::string(config::UserRuntimeRoot), kMaxDesktopNotices, notify);
}

void NotifyUIofChange() {
  Notifications& notes = TheNotifications();
  {
    std::lock_guard lock(notes.mu);
    if (notes.in_flight) {
      notes.again = true;
      return;
    }
    notes.in_flight = true;
  }
  Background([&notes] {
    while (true) {
      NotifyUINow();
      std::lock_guard lock(notes.mu);
      if (!notes.again) {
        notes.in_flight = false;
        return;
      }
      notes.again = false;
    }
  });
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
  std::string cause;
  util::Status done = SyncSteps(hooks, cause);
  // The sync that is running records its own end.
  if (done || done.error().msg != kAlreadyRunning) RecordLastSync(hooks.now(), done, cause);
  return done;
}

void RunSyncTask(const SyncHooks& hooks) {
  SetTaskRunning(true);
  if (auto done = SyncTask(hooks); !done) logging::Error("{}", done.error().msg);
  SetTaskRunning(false);
}

void RunSyncTask() { RunSyncTask(AgentSyncHooks()); }

}  // namespace kv::daemon
