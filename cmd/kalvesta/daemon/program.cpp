// The service program: background tasks, the tunnel at start, and the main
// loop that syncs at once, on every tick and on request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "config/config.h"
#include "daemon/background.h"
#include "daemon/daemon.h"
#include "daemon/early_sync.h"
#include "logging/logging.h"
#include "wireguard/wireguard.h"

namespace kv::daemon {

namespace {

constexpr std::chrono::seconds kDefaultInterval{60};
constexpr std::chrono::seconds kStopGrace{5};

int OpenFolder(const std::string& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// Removes every entry of a folder whose contents nobody vouches for.
void EmptyFolder(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code removed;
    std::filesystem::remove_all(entry.path(), removed);  // links go, unfollowed
    if (removed) logging::Warn("cannot remove {}: {}", entry.path().string(), removed.message());
  }
}

}  // namespace

// ---------------------------------------------------------------- socket folder

util::Status PrepareSocketFolder(const std::string& dir, uid_t owner, gid_t group) {
  const bool created = ::mkdir(dir.c_str(), 0755) == 0;
  if (!created && errno != EEXIST) return util::Fail(fmt::format("cannot create {}: {}", dir, util::ErrnoText(errno)));
  int raw = OpenFolder(dir);
  if (raw < 0 && (errno == ELOOP || errno == ENOTDIR)) {
    logging::Warn("{} is not a folder; replacing it", dir);
    if (::unlink(dir.c_str()) != 0 || ::mkdir(dir.c_str(), 0755) != 0)
      return util::Fail(fmt::format("cannot replace {}: {}", dir, util::ErrnoText(errno)));
    raw = OpenFolder(dir);
  }
  if (raw < 0) return util::Fail(fmt::format("cannot open {}: {}", dir, util::ErrnoText(errno)));
  const util::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::Fail(fmt::format("cannot stat {}: {}", dir, util::ErrnoText(errno)));
  const mode_t mode = st.st_mode & 07777;
  if (st.st_uid == owner && st.st_gid == group && mode == 0755) return {};
  // Anyone but the owner may have put things in it: a socket that answers as
  // if an agent served it, a folder in the socket's place.
  const bool others_wrote = st.st_uid != owner || (mode & 022) != 0;
  if (!created)
    logging::Warn("{} had mode {:o} and owner {}:{}; making it {}:{} with mode 755", dir, mode, st.st_uid, st.st_gid,
                  owner, group);
  if (::fchown(fd.get(), owner, group) != 0 || ::fchmod(fd.get(), 0755) != 0)
    return util::Fail(fmt::format("cannot take {} over: {}", dir, util::ErrnoText(errno)));
  if (others_wrote) EmptyFolder(dir);
  return {};
}

// ---------------------------------------------------------------- sync loop

SyncLoop::SyncLoop(std::chrono::milliseconds interval, std::function<void()> sync)
    : interval_(interval), sync_(std::move(sync)) {}

void SyncLoop::Run() {
  auto next_tick = std::chrono::steady_clock::now() + interval_;
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (exit_) return;
    }
    sync_();
    std::unique_lock lock(mu_);
    // A tick that fell due during the sync is kept, but only one.
    const bool tick_due = std::chrono::steady_clock::now() >= next_tick;
    if (!tick_due) cv_.wait_until(lock, next_tick, [&] { return exit_ || requested_; });
    if (exit_) return;
    if (requested_) {
      requested_ = false;
      taken_ = true;
      cv_.notify_all();
    }
    const auto now = std::chrono::steady_clock::now();
    while (next_tick <= now) next_tick += interval_;
  }
}

void SyncLoop::Request() {
  std::unique_lock lock(mu_);
  if (exit_) return;
  requested_ = true;
  taken_ = false;
  cv_.notify_all();
  cv_.wait(lock, [&] { return taken_ || exit_; });
}

void SyncLoop::Exit() {
  std::lock_guard lock(mu_);
  exit_ = true;
  cv_.notify_all();
}

// ---------------------------------------------------------------- service program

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

namespace {

// Set once by the edge program's entry, before any task starts.
EdgeNode& EdgeNodeRecord() {
  static EdgeNode edge;
  return edge;
}

void StartEdgeNode() {
  const EdgeNode& edge = GetEdgeNode();
  if (!edge.startup) {
    logging::Error("this program was built without the edge node's services");
    return;
  }
  Background(edge.startup);
}

}  // namespace

void SetEdgeNode(EdgeNode edge) { EdgeNodeRecord() = std::move(edge); }
const EdgeNode& GetEdgeNode() { return EdgeNodeRecord(); }

Program::Program(std::shared_ptr<sharedinterface::ClientInterface> rpc_client) : rpc_client_(std::move(rpc_client)) {}

Program::~Program() {
  if (loop_) loop_->Exit();
}

std::string Program::Name() { return util::ToLower("Kalvesta"); }

util::Status Program::Start(bool interactive) {
  logging::Debug("{}", interactive ? "Starting Kalvesta Agent in the console" : "Starting Kalvesta Agent as a service");
  const std::chrono::seconds interval = SyncIntervalOf(models::GetConfigManager().GetConfigCopy());
  loop_ = std::make_shared<SyncLoop>(interval, [] { RunSyncTask(); });
  Background([this, loop = loop_] { RunKalvestaAgent(*loop); });
  return {};
}

void Program::RunKalvestaAgent(SyncLoop& loop) {
  wireguard::ChooseWgImplementation();
  config::SetWgInterface("kwg0");
  logging::Info("Starting Kalvesta {} Agent v{} ({})", config::NodeType(), config::Version(), config::Build());
  logging::Debug("WireGuard is running in {} mode", wireguard::WgImplementation());
  if (config::IsEdgeNode()) StartEdgeNode();
  Background([] { AgentRpcServer(config::AgentSocket()); });
  // A node that has just logged in probes this one at once: when it is no
  // peer here yet, the loop syncs now instead of at its next tick.
  const auto early = EarlySync::Make({
      .config = [] { return models::GetConfigManager().GetConfigCopy(); },
      .syncing = [] { return models::GetAppStateManager().GetSync() == "Scanning"; },  // the word while one runs
      .sync = [loop = loop_] { loop->Request(); },
      .run = Background,
  });
  const auto identity_options = [early](int port) {
    netwk::IdentityServerOptions options{.port = port};
    options.on_caller = [early](const std::string& address) { early->OnCaller(address); };
    return options;
  };
  Background([options = identity_options(netwk::kHostIDPort)] { netwk::HostIDServer(options); });
  Background([options = identity_options(netwk::kNodeIDPort)] { netwk::NodeIDServer(options); });
  Background([] { wireguard::MaintainWgPeerCache(std::stop_token()); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  CheckAutoStart();
  loop.Run();
}

util::Status Program::Sync() {
  if (loop_) loop_->Request();
  return {};
}

util::Status Program::Stop() {
  if (loop_) loop_->Exit();
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (TaskRunning()) {
    logging::Info("{} is stopping...", Name());
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (const EdgeNode& edge = GetEdgeNode(); config::IsEdgeNode() && edge.shutdown) edge.shutdown();
  (void)wireguard::WireguardTunnelStop();
  models::AppStateManager& words = models::GetAppStateManager();
  words.SetTunnel(std::string(util::RunningWords[wireguard::GetTunnelState()]));
  words.SetAgent("Stopped");
  logging::Info("{} is stopped.", Name());
  logging::DisableFileLogging();
  return {};
}

void SetupConfigDir() {
  const std::filesystem::path dir(config::ConfigDir);
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    logging::Debug("Creating {}", dir.string());
    std::filesystem::create_directories(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  }
  // A command's holder finds no file on a new node: install makes it here.
  if (auto made = models::GetConfigManager().CreateIfMissing(); !made)
    logging::Debug("cannot create the configuration: {}", made.error().msg);
}

}  // namespace kv::daemon
