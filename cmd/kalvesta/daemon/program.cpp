// The service program: background tasks, the tunnel at start, and the main
// loop that syncs at once, on every tick and on request.
#include <fmt/format.h>

#include "config/config.h"
#include "daemon/daemon.h"
#include "logging/logging.h"
#include "wireguard/wireguard.h"

namespace kv::daemon {

// The loop's two signals: exit (closed once) and sync (one request at a
// time, handed over when the loop takes it).
struct Program::Signals {
  std::mutex mu;
  std::condition_variable_any cv;
  bool exit = false;
  bool sync_requested = false;
  bool sync_taken = false;
};

namespace {

constexpr std::chrono::seconds kDefaultInterval{60};
constexpr std::chrono::seconds kStopGrace{5};

}  // namespace

std::chrono::seconds SyncIntervalOf(const models::Config& cfg) {
  if (cfg.SyncInterval > 0) return std::chrono::seconds(cfg.SyncInterval);
  logging::Warn("SyncInterval {} cannot drive the sync timer; syncing every {} seconds", cfg.SyncInterval,
                kDefaultInterval.count());
  return kDefaultInterval;
}

void CheckAutoStart() {
  if (!models::GetConfigManager().GetConfigCopy().AutoStart) return;
  logging::Debug("Autostarting tunnels");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (void)wireguard::WireguardTunnelStart();
}

Program::Program(std::shared_ptr<sharedinterface::ClientInterface> rpc_client) : rpc_client_(std::move(rpc_client)) {}

Program::~Program() {
  if (!signals_) return;
  std::lock_guard lock(signals_->mu);
  signals_->exit = true;
  signals_->cv.notify_all();
}

// Background tasks live as long as the process: its end ends them.
template <class F>
void Background(F&& task) {
  std::thread(std::forward<F>(task)).detach();
}

std::string Program::Name() { return util::ToLower("Kalvesta"); }

util::Status Program::Start(bool interactive) {
  logging::Debug("{}", interactive ? "Starting Kalvesta Agent in the console" : "Starting Kalvesta Agent as a service");
  signals_ = std::make_shared<Signals>();
  Background([this, signals = signals_] { RunKalvestaAgent(*signals); });
  return {};
}

void Program::RunKalvestaAgent(Signals& signals) {
  const models::Config cfg = models::GetConfigManager().GetConfigCopy();
  auto choice = wireguard::GetWgImplementation();
  if (!choice) logging::Debug("Failed to determine WireGuard implementation: {}", choice.error().msg);
  wireguard::SetWgImplementation(choice.value_or(""));
  config::SetWgInterface("kwg0");
  logging::Info("Starting Kalvesta {} Agent v{} ({})", config::NodeType(), config::Version(), config::Build());
  logging::Debug("WireGuard is running in {} mode", wireguard::WgImplementation());
  if (config::IsEdgeNode()) logging::Warn("this build has no edge node start-up yet");
  Background([] { AgentRpcServer(config::AgentSocket()); });
  Background([] { netwk::HostIDServer(); });
  Background([] { netwk::NodeIDServer(); });
  Background([] { wireguard::MaintainWgPeerCache(std::stop_token()); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  CheckAutoStart();
  MainLoop(signals, SyncIntervalOf(cfg));
}

void Program::MainLoop(Signals& s, std::chrono::seconds interval) {
  auto next_tick = std::chrono::steady_clock::now() + interval;
  while (true) {
    {
      std::lock_guard lock(s.mu);
      if (s.exit) return;
    }
    RunSyncTask();
    std::unique_lock lock(s.mu);
    // A tick that fell due during the sync is kept, but only one.
    const bool tick_due = std::chrono::steady_clock::now() >= next_tick;
    if (!tick_due) s.cv.wait_until(lock, next_tick, [&] { return s.exit || s.sync_requested; });
    if (s.exit) return;
    if (s.sync_requested) {
      s.sync_requested = false;
      s.sync_taken = true;
      s.cv.notify_all();
    }
    const auto now = std::chrono::steady_clock::now();
    while (next_tick <= now) next_tick += interval;
  }
}

util::Status Program::Sync() {
  if (!signals_) return {};
  Signals& s = *signals_;
  std::unique_lock lock(s.mu);
  if (s.exit) return {};
  s.sync_requested = true;
  s.sync_taken = false;
  s.cv.notify_all();
  s.cv.wait(lock, [&] { return s.sync_taken || s.exit; });
  return {};
}

util::Status Program::Stop() {
  if (signals_) {
    std::lock_guard lock(signals_->mu);
    signals_->exit = true;
    signals_->cv.notify_all();
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (TaskRunning()) {
    logging::Info("{} is stopping...", Name());
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  (void)wireguard::WireguardTunnelStop();
  models::AppStateManager& words = models::GetAppStateManager();
  words.SetTunnel(std::string(util::RunningWords[wireguard::GetTunnelState()]));
  words.SetAgent("Stopped");
  logging::Info("{} is stopped.", Name());
  logging::DisableFileLogging();
  return {};
}

}  // namespace kv::daemon
