// The "Daemon" service of the local channel: what the command line and the
// desktop program may ask of the agent.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "config/config.h"
#include "daemon/background.h"
#include "daemon/daemon.h"
#include "logging/logging.h"
#include "wireguard/wireguard.h"

namespace kv::daemon {
namespace {

using common::ValueMap;
using rpcserver::CallContext;

// Replies never carry the node's secrets, whoever asks.
models::Config WithoutSecrets(models::Config cfg) {
  cfg.AuthToken.clear();
  cfg.Wireguard.PrivateKey.clear();
  return cfg;
}

// The device's statistics as every local user may read them: a preshared
// key is as secret as the private key.
models::WgPeerMap WithoutSecrets(models::WgPeerMap stats) {
  for (auto& [key, peer] : stats) peer.PresharedKey.clear();
  return stats;
}

// Who asked for a change, for the log: the tunnel and auto-start may be
// switched by the command line and every user's desktop program.
std::string Asker(const CallContext& caller) {
  return caller.known ? fmt::format("uid {}, pid {}", caller.uid, caller.pid) : std::string("unknown caller");
}

util::Result<std::string> ConfigJSON(const models::Config& cfg) {
  try {
    return models::ToJSON(WithoutSecrets(cfg));
  } catch (const std::exception& e) {
    return util::Fail(fmt::format("error marshalling config: {}", e.what()));
  }
}

// A peer's latest handshake: the device's when it has one, else the stored one.
const util::Time& LatestHandshake(const models::Peer& peer, const models::WgPeerMap& stats) {
  const auto it = stats.find(peer.PublicKey);
  return it != stats.end() && !it->second.LastHandshakeTime.IsZero() ? it->second.LastHandshakeTime
                                                                     : peer.LastHandshake;
}

// The stored peers with alive flags from the device's latest statistics.
std::vector<models::Peer> CurrentPeers(const models::Config& snapshot, const models::WgPeerMap& stats,
                                       const util::Time& now = util::Time::Now()) {
  std::vector<models::Peer> peers = snapshot.Wireguard.Peers;
  for (models::Peer& peer : peers) {
    peer.LastHandshake = LatestHandshake(peer, stats);
    peer.IsAlive = WithinAliveWindow(peer.LastHandshake, now);
  }
  return peers;
}

// "GetAgentState" is asked for again and again by every screen and by the
// desktop, and its large parts change seldom: the configuration (whose peers
// travel a second time as "Peers") and the device's statistics. Each part's
// encoded bytes are kept with what they were made from and sent again while
// that stays equal; an equality check costs far less than an encoding.
class AgentStateParts {
 public:
  util::Status Fill(const models::Config& snapshot, const models::WgPeerMap& stats,
                    common::EncodedMap& encoded) {
    const util::Time now = util::Time::Now();
    std::vector<PeerNow> peers_now;
    peers_now.reserve(snapshot.Wireguard.Peers.size());
    for (const models::Peer& peer : snapshot.Wireguard.Peers) {
      const util::Time& handshake = LatestHandshake(peer, stats);
      peers_now.push_back({handshake, WithinAliveWindow(handshake, now)});
    }

    std::lock_guard lock(mu_);
    const bool same_config = made_ && snapshot == config_;
    if (!same_config) {
      auto bytes = common::EncodedValue::Of(WithoutSecrets(snapshot));
      if (!bytes) return std::unexpected(bytes.error());
      config_bytes_ = std::move(*bytes);
    }
    if (!same_config || peers_now != peers_now_) {
      auto bytes = common::EncodedValue::Of(CurrentPeers(snapshot, stats, now));
      if (!bytes) return std::unexpected(bytes.error());
      peers_bytes_ = std::move(*bytes);
      peers_now_ = std::move(peers_now);
    }
    if (!made_ || stats != stats_) {
      auto bytes = common::EncodedValue::Of(stats);
      if (!bytes) return std::unexpected(bytes.error());
      stats_bytes_ = std::move(*bytes);
      stats_ = stats;
    }
    if (!same_config) config_ = snapshot;
    made_ = true;
    encoded["Config"] = config_bytes_;
    encoded["Peers"] = peers_bytes_;
    encoded["WgPeers"] = stats_bytes_;
    return {};
  }

 private:
  // What a peer's entry in "Peers" takes from outside the configuration.
  struct PeerNow {
    util::Time handshake;
    bool alive = false;
    bool operator==(const PeerNow&) const = default;
  };

  std::mutex mu_;  // guards the fields below
  bool made_ = false;
  models::Config config_;
  std::vector<PeerNow> peers_now_;
  models::WgPeerMap stats_;
  common::EncodedValue config_bytes_, peers_bytes_, stats_bytes_;
};

// Reload, change, save and answer the record, all under the store lock.
util::Status ChangeConfig(models::ConfigManager& m, ValueMap& reply, const std::function<void(models::Config&)>& change) {
  std::unique_lock lock(m.StoreMutex());
  (void)m.LoadWhileLocked();
  change(*m.GetConfigInstance());
  (void)m.SaveWhileLocked();
  auto json = ConfigJSON(*m.GetConfigInstance());
  if (!json) return std::unexpected(json.error());
  reply["config"] = *json;
  return {};
}

template <class T>
const T* Get(const ValueMap& args, const char* key) {
  return common::Find<T>(args, key);
}

util::Status Missing(const std::string& text) {
  logging::Debug("{}", text);
  return util::Fail(text);
}

// ---------------------------------------------------------------- methods

util::Status Version(models::ConfigManager&, const CallContext&, const ValueMap&, ValueMap& reply) {
  reply["Version"] = config::Version();
  return {};
}

util::Status GetLogLevel(models::ConfigManager&, const CallContext&, const ValueMap&, ValueMap& reply) {
  reply["LogLevel"] = std::string(logging::LevelName(logging::GetLevel()));
  return {};
}

util::Status SetLogLevel(models::ConfigManager&, const CallContext&, const ValueMap& args, ValueMap& reply) {
  const auto* text = Get<std::string>(args, "LogLevel");
  if (!text) return util::Fail("error settings log level");
  auto level = logging::ParseLevel(*text);
  if (!level) return util::Fail(fmt::format("error setting log level: {}", level.error().msg));
  logging::SetLevel(*level);
  reply["LogLevel"] = std::string(logging::LevelName(*level));
  return {};
}

util::Status GetPeerLastContact(models::ConfigManager&, const CallContext&, const ValueMap& args, ValueMap& reply) {
  auto key = common::Arg<std::string>(args, "PublicKey");
  if (!key) return util::Fail("GetPeerLastContact: " + key.error().msg);
  reply["LastContact"] = wireguard::GetWgPeerLastHandshake(*key);
  return {};
}

// The last sync's end (zero while none has run), whether it went well and
// its error, as three plain values.
void PutLastSync(ValueMap& reply) {
  const LastSync last = GetLastSync();
  reply["LastSync"] = last.time;
  reply["LastSyncOK"] = last.ok;
  reply["LastSyncError"] = last.error;
}

util::Status GetAgentState(models::ConfigManager& m, AgentStateParts& parts, rpcserver::EncodedReply& reply) {
  const models::Config snapshot = m.GetConfigCopy();
  PutLastSync(reply.values);
  reply.values["Authenticated"] = snapshot.Authenticated;
  reply.values["AuthToken"] = std::string();
  reply.values["AppState"] = models::GetAppStateManager().GetState();
  // Cleared before the parts see them: the kept copy and its bytes hold no key.
  return parts.Fill(snapshot, WithoutSecrets(wireguard::GetWgPeersCache()), reply.encoded);
}

util::Status GetAppState(models::ConfigManager&, const CallContext&, const ValueMap&, ValueMap& reply) {
  models::AppStateManager& words = models::GetAppStateManager();
  words.SetAgent("Running");
  words.SetTunnel(std::string(util::RunningWords[wireguard::GetTunnelState()]));
  reply["AppState"] = words.GetState();
  PutLastSync(reply);
  return {};
}

util::Status GetConfig(models::ConfigManager& m, const CallContext&, const ValueMap&, ValueMap& reply) {
  auto json = ConfigJSON(m.GetConfigCopy());
  if (!json) return std::unexpected(json.error());
  reply["config"] = *json;
  return {};
}

util::Status SetRelays(models::ConfigManager& m, const CallContext&, const ValueMap& args, ValueMap& reply) {
  const auto* relays = Get<std::vector<models::Relay>>(args, "Relays");
  if (!relays) return util::Fail("error converting relays");
  // The file holds UTF-8 only: other bytes are refused here, not replaced.
  for (size_t i = 0; i < relays->size(); ++i)
    if (const std::string field = models::FirstNonUtf8Field((*relays)[i]); !field.empty())
      return util::Fail(fmt::format("error converting relays: relay {}: {} is not UTF-8 text", i + 1, field));
  return ChangeConfig(m, reply, [&](models::Config& cfg) { cfg.Wireguard.Relays = *relays; });
}

util::Status SetRelay(models::ConfigManager& m, const CallContext&, const ValueMap& args, ValueMap& reply) {
  const auto* relay = Get<bool>(args, "Relay");
  if (!relay) return util::Fail("error converting relaying");
  return ChangeConfig(m, reply, [&](models::Config& cfg) { cfg.Wireguard.RelayHost = *relay; });
}

util::Status SetHTTPPort(models::ConfigManager&, const CallContext&, const ValueMap& args, ValueMap&) {
  const auto* port = Get<std::string>(args, "Port");
  const EdgeNode& edge = GetEdgeNode();
  if (port && edge.set_http_port) edge.set_http_port(*port);  // only an edge build has a web site to move
  return {};
}

util::Status GetCurrentPeers(models::ConfigManager& m, const CallContext&, const ValueMap&, ValueMap& reply) {
  reply["Peers"] = CurrentPeers(m.GetConfigCopy(), wireguard::GetWgPeersCache());
  return {};
}

util::Status GetWgPeersMap(models::ConfigManager&, const CallContext&, const ValueMap&, ValueMap& reply) {
  reply["WgPeersMap"] = WithoutSecrets(wireguard::GetWgPeersCache());
  return {};
}

util::Status TunnelAutoStart(models::ConfigManager& m, const CallContext& caller, const ValueMap& args, ValueMap&) {
  const auto* value = Get<bool>(args, "Value");
  logging::Info("Setting AutoStart: {} (asked by {})", value ? *value : false, Asker(caller));
  if (!value) return Missing("TunnelAutoStart: missing command");
  {
    std::unique_lock lock(m.StoreMutex());
    m.GetConfigInstance()->AutoStart = *value;
    (void)m.SaveWhileLocked();
  }
  NotifyUIofChange();
  return {};
}

util::Status TunnelControl(models::ConfigManager&, const CallContext& caller, const ValueMap& args, ValueMap&) {
  const auto* command = Get<std::string>(args, "Command");
  logging::Info("TunnelControl: {} (asked by {})", command ? *command : "", Asker(caller));
  if (!command) return Missing("TunnelControl: missing command");
  auto done = *command == "start" ? wireguard::WireguardTunnelStart() : wireguard::WireguardTunnelStop();
  NotifyUIofChange();
  return done;
}

util::Status RunAgentTask(models::ConfigManager&, const CallContext&, const ValueMap& args, ValueMap&) {
  const auto* task = Get<std::string>(args, "Task");
  if (!task) return util::Fail("RunAgentTask: missing command");
  if (*task == "sync") Background([] { RunSyncTask(); });
  return {};
}

util::Status RunRoutesUpdate(models::ConfigManager& m, const CallContext&, const ValueMap& args, ValueMap&) {
  const auto* task = Get<std::string>(args, "Task");
  if (!task) return util::Fail("RunRoutesUpdate: missing command");
  logging::Debug("RunRoutesUpdate: {}", *task);
  if (*task == "updateroutes") {
    Background([snapshot = m.GetConfigCopy()] { wireguard::WGRoutesUpdate(snapshot); });
  }
  return {};
}

util::Status Logout(models::ConfigManager& m, const CallContext&, const ValueMap&, ValueMap&) {
  {
    std::unique_lock lock(m.StoreMutex());
    models::Config& cfg = *m.GetConfigInstance();
    cfg.AuthToken.clear();
    cfg.Username.clear();
    cfg.Authenticated = false;
    (void)m.SaveWhileLocked();
  }
  logging::Debug("User is not authenticated");
  NotifyUIofChange();
  return {};
}

util::Status LoginCentralMethod(models::ConfigManager& m, const CallContext&, const ValueMap& args, ValueMap& reply) {
  LoginHooks hooks{.after_login = [] { Background([] { CheckAutoStart(); RunSyncTask(); }); },
                   .notify = NotifyUIofChange};
  auto done = LoginCentral(m, args, reply, hooks);
  reply["AuthToken"] = std::string();  // the token stays inside the agent
  return done;
}

util::Status ScannerControl(models::ConfigManager&, const CallContext&, const ValueMap& args, ValueMap&) {
  const auto* command = Get<std::string>(args, "Command");
  logging::Debug("ScannerControl: {}", command ? *command : "");
  if (!command) return Missing("ScannerControl: missing command");
  if (*command != "scan-once") return {};
  logging::Debug("Scanning network");
  if (const EdgeNode& edge = GetEdgeNode(); edge.scan_once) edge.scan_once();  // only an edge build has a scanner
  return {};
}

util::Status Ping(models::ConfigManager&, const CallContext&, const ValueMap&, ValueMap& reply) {
  reply["Pong"] = true;
  return {};
}

using Method = util::Status (*)(models::ConfigManager&, const CallContext&, const ValueMap&, ValueMap&);

rpcserver::Handler Bound(models::ConfigManager& m, Method method) {
  return [&m, method](const CallContext& caller, const ValueMap& args, ValueMap& reply) {
    return method(m, caller, args, reply);
  };
}

// Methods that change the node need root or the group; reading is open.
rpcserver::Handler Privileged(rpcserver::Handler handler) {
  return [handler = std::move(handler)](const CallContext& caller, const ValueMap& args, ValueMap& reply) {
    if (!caller.Privileged()) return util::Status(util::Fail("permission denied"));
    return handler(caller, args, reply);
  };
}

}  // namespace

util::Status Daemon::ConfigDownload() { return daemon::ConfigDownload(manager_); }
void Daemon::RunSyncTask() { Background([] { daemon::RunSyncTask(); }); }

void Daemon::Register(rpcserver::Server& server) {
  const std::pair<const char*, Method> open[] = {
      {"Version", Version},         {"GetLogLevel", GetLogLevel},         {"GetPeerLastContact", GetPeerLastContact},
      {"GetAppState", GetAppState},     {"GetConfig", GetConfig},
      {"GetCurrentPeers", GetCurrentPeers}, {"GetWgPeersMap", GetWgPeersMap}, {"Ping", Ping},
  };
  const std::pair<const char*, Method> changing[] = {
      {"SetLogLevel", SetLogLevel},       {"SetRelays", SetRelays},       {"SetRelay", SetRelay},
      {"SetHTTPPort", SetHTTPPort},       {"TunnelAutoStart", TunnelAutoStart}, {"TunnelControl", TunnelControl},
      {"RunAgentTask", RunAgentTask},     {"RunRoutesUpdate", RunRoutesUpdate}, {"Logout", Logout},
      {"LoginCentral", LoginCentralMethod}, {"ScannerControl", ScannerControl},
  };
  for (const auto& [name, method] : open) (void)server.Register(std::string("Daemon.") + name, Bound(manager_, method));
  (void)server.RegisterEncoded(
      "Daemon.GetAgentState", [&m = manager_, parts = std::make_shared<AgentStateParts>()](
                                  const CallContext&, const ValueMap&, rpcserver::EncodedReply& reply) {
        return GetAgentState(m, *parts, reply);
      });
  for (const auto& [name, method] : changing)
    (void)server.Register(std::string("Daemon.") + name, Privileged(Bound(manager_, method)));
}

void AgentRpcServer(const std::string& path) {
  // The folder is made root's first: what answers in it then is an agent.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (auto ready = PrepareSocketFolder(folder); !ready) logging::Fatal("Error listening on {}: {}", path, ready.error().msg);
  if (rpcserver::SocketAnswers(path)) logging::Fatal("Error listening on {}: another agent is serving it", path);
  static Daemon daemon(models::GetConfigManager());
  rpcserver::Server server;
  daemon.Register(server);
  auto watch = rpcserver::WatchShutdown(server);
  if (auto opened = server.Open(path); !opened) logging::Fatal("{}", opened.error().msg);
  server.Run();
}

}  // namespace kv::daemon
