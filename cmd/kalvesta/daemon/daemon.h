// The agent's service side: the configuration download from the central
// server, the login, the sync task, the service program with its main loop,
// the service control, and the "Daemon" methods of the local channel.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/common.h"
#include "models/models.h"
#include "netwk/netwk.h"
#include "rpcserver/rpcserver.h"
#include "sharedinterface/sharedinterface.h"
#include "util/util.h"

namespace kv::daemon {

// ================================================================ configuration download

// A handshake at most this old counts as recent.
inline constexpr double kAliveWindowSeconds = 240;
bool WithinAliveWindow(const util::Time& handshake, const util::Time& now);

// What the node reports about itself.
struct LocalFacts {
  std::string mac;
  std::vector<std::string> macs;
  std::string outbound_ip, local_endpoint, hostname;
  models::WgPeerMap stats;
};
util::Result<LocalFacts> GatherLocalFacts();

struct DownloadHooks {
  std::function<util::Result<LocalFacts>()> gather = GatherLocalFacts;
  std::function<netwk::ReachableMaps(const std::vector<models::Peer>&)> reach =
      [](const std::vector<models::Peer>& peers) { return netwk::ReachableHostMap(peers); };
  std::function<util::Time()> now = util::Time::Now;
};

// Reports the node to the central server and stores the mesh it answers.
util::Status ConfigDownload(models::ConfigManager& manager, const DownloadHooks& hooks = {});

// The request body: every value a text, keys in byte order.
nlohmann::json DownloadRequestBody(const models::Config& cfg, const LocalFacts& facts);

struct PeerEntry {
  models::Peer peer;
  std::optional<std::string> last_handshake;  // the hub's, as the server wrote it
  std::string allowed_ips;
};
// The answer, laid over the request's keys and checked for types.
struct DownloadResponse {
  std::string error, account_id, auth_token, plan, node_id;
  std::string secure_ip, dns, private_dns, public_dns, public_ip, allowed_ips, network, remote_gateway;
  bool relay = false;
  std::vector<models::Peer> servers;
  std::vector<PeerEntry> peers;
};
// A body that is not a JSON object fails with the decoder's words; a key of
// the wrong type or missing fails with "invalid response: ...". A refusal
// ("Error" not empty) needs no other key.
util::Result<DownloadResponse> ParseDownloadResponse(std::string_view body, const nlohmann::json& request);
// AccountID, AuthToken, Plan, and with a NodeID the node's own settings.
void ApplyDownloadSettings(models::Config& cfg, const DownloadResponse& response);
std::vector<models::Peer> BuildServers(const DownloadResponse& response, const models::WgPeerMap& stats,
                                       const util::Time& now);
// Peers with their alive flags and allowed networks (relay subnets, the
// relay host's network; empty when only the hub sees the peer).
std::vector<models::Peer> BuildPeers(const DownloadResponse& response, const models::WgPeerMap& stats,
                                     const std::vector<models::Relay>& relays, const std::string& own_network,
                                     const util::Time& now);
// Contact and LAN flags; a peer on the LAN is reached at its LAN endpoint.
void ApplyReachability(std::vector<models::Peer>& peers, const netwk::ReachableMaps& maps, const util::Time& now);
// "2024-08-13 08:19:05.5 +0000 UTC".
util::Result<util::Time> ParseHubHandshake(std::string_view text);
// The JSON decoder's error for a body, in the words callers look for
// ("invalid character ..." when it is not JSON at all).
std::string JSONDecodeError(std::string_view body);
// A JSON object body as the reply map of a call: texts, flags and numbers as
// they are, nested values as their JSON text.
util::Result<common::ValueMap> JSONObjectToValueMap(std::string_view body);
nlohmann::json ValueMapToJSON(const common::ValueMap& map);

// The central server's two headers, for both exchanges.
inline constexpr std::string_view kContentType = "Content-Type: application/json, charset=UTF-8";
inline constexpr std::string_view kUserAgent = "User-Agent: Kalesta-Client/1.2";

// ================================================================ login

struct LoginHooks {
  // Both run after a successful full login, outside the store lock: notify
  // first, then after_login.
  std::function<void()> after_login;
  std::function<void()> notify;
};
// "Daemon.LoginCentral": a full login stores user and token; "AuthOnly"
// only checks the credentials.
util::Status LoginCentral(models::ConfigManager& manager, const common::ValueMap& args, common::ValueMap& reply,
                          const LoginHooks& hooks);

// ================================================================ sync task

// True while a sync task runs (a flag, not a count).
bool TaskRunning();
void SetTaskRunning(bool running);

struct SyncHooks {
  models::ConfigManager* manager = nullptr;  // the process's holder when unset
  std::function<bool()> tunnel_up;
  std::function<bool()> internet_up;
  std::function<util::Status()> download;
  std::function<void(const models::Config&)> apply;  // address, peers, routes
  std::function<void()> tunnel_stop;
  std::function<void()> notify;
  std::function<util::Time()> now;
};
// The hooks of the running agent.
SyncHooks AgentSyncHooks();
// How the last sync of this process ended, for the screens: a zero time
// while none has run. A sync that finds another running leaves no record.
struct LastSync {
  util::Time time;
  bool ok = false;
  std::string error;  // empty when ok
};
LastSync GetLastSync();
util::Status SyncTask(const SyncHooks& hooks);
void RunSyncTask(const SyncHooks& hooks);
void RunSyncTask();
// "App.ConfigChanged" to the desktop program of each logged-in user (see
// ForEachDesktopSocket); its absence is not news. The notice is sent in the
// background, never under a caller's lock: a user may listen there and never
// answer. One notice travels at a time; changes meanwhile are folded into
// one more.
void NotifyUIofChange();
// The same notices at once, in the caller's task, for a command that ends
// right after: connect, send and reply within a quarter second each.
void NotifyUINow();
// Calls visit(uid, path) for the desktop program's socket in root/UID (the
// runtime folder of each logged-in user), at most limit times, lowest uid
// first. Only a folder that is UID's own and writable by no one else
// counts, and only a socket in it that UID owns; neither is reached through
// a link. path names the checked socket itself (/proc/self/fd/N) and is
// good only during the call.
using DesktopSocketVisitor = std::function<void(uid_t uid, const std::string& path)>;
void ForEachDesktopSocket(const std::string& root, std::size_t limit, const DesktopSocketVisitor& visit);

// ================================================================ service program

// The main loop: one sync at once, then one per tick of the interval or per
// request, until Exit. A tick that falls due during a sync is kept, but at
// most one; Exit wins over a tick or request that is ready with it.
class SyncLoop {
 public:
  SyncLoop(std::chrono::milliseconds interval, std::function<void()> sync);
  void Run();
  // Waits until the loop takes the request (or ends).
  void Request();
  void Exit();

 private:
  std::chrono::milliseconds interval_;
  std::function<void()> sync_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exit_ = false, requested_ = false, taken_ = false;
};

class Program {
 public:
  explicit Program(std::shared_ptr<sharedinterface::ClientInterface> rpc_client);
  ~Program();

  static std::string Name();
  // Starts the main loop in the background and returns.
  util::Status Start(bool interactive);
  // Ends the loop, gives a running sync up to five seconds, stops the tunnel.
  util::Status Stop();
  // One immediate sync, waiting until the loop takes the request.
  util::Status Sync();

 private:
  void RunKalvestaAgent(SyncLoop& loop);

  std::shared_ptr<sharedinterface::ClientInterface> rpc_client_;
  std::shared_ptr<SyncLoop> loop_;
};

// Starts the tunnel when the configuration asks for it at start.
void CheckAutoStart();
// Creates the configuration folder (0755) when missing and loads or creates
// the configuration; failures show up later as failed saves.
void SetupConfigDir();
// Makes dir the folder of the agent's socket: a folder (a link or file in its
// place goes, unfollowed) of owner and group with mode 0755, so that no one
// else may put anything in it. A folder that others could write is taken
// over and emptied. Root's in the product; tests name their own user.
util::Status PrepareSocketFolder(const std::string& dir, uid_t owner = 0, gid_t group = 0);
// The interval of the main loop: SyncInterval, or 60 seconds when it is not positive.
std::chrono::seconds SyncIntervalOf(const models::Config& cfg);

// ================================================================ the edge node

// What an edge build adds to the agent. The edge program sets it before the
// service or a command runs; other builds leave it empty, so none of it runs.
struct EdgeNode {
  std::function<void()> startup;                                // never returns
  std::function<void(const std::string& port)> set_http_port;  // moves the web site
  std::function<void()> scan_once;                              // one scanner pass, in the background
  std::function<int()> check;                                   // the "check" command's report
  std::function<void()> shutdown;                               // gives the host back what start-up took
};
void SetEdgeNode(EdgeNode edge);
// The edge build's parts, or an empty record.
const EdgeNode& GetEdgeNode();

// ================================================================ service control

inline constexpr std::string_view kServiceDisplayName = "Kalvesta WireGuard Agent";
// Where `install` writes the unit (the text: unit/unit.h), and where a
// package puts it.
std::string UnitPath();
std::string PackagedUnitPath();
// Whether the process was started by hand rather than by the service manager.
bool IsInteractive();
bool IsInteractiveFor(const char* invocation_id, pid_t parent);
// run (or no action), start, stop, restart, install, uninstall, status, sync;
// returns the status word, or the error of a failed action.
util::Result<std::string> Control(const std::vector<std::string>& actions);

// ================================================================ "Daemon" methods

// The service object of the local channel, plus the operations other
// modules may start.
class Daemon final : public sharedinterface::DaemonInterface {
 public:
  explicit Daemon(models::ConfigManager& manager) : manager_(manager) {}
  util::Status ConfigDownload() override;
  void RunSyncTask() override;
  // Every method under "Daemon.<Name>" on the server.
  void Register(rpcserver::Server& server);

 private:
  models::ConfigManager& manager_;
};

// The local channel's server on the path, in a folder PrepareSocketFolder
// keeps root's, until SIGINT/SIGTERM; fatal when it cannot listen or another
// agent serves the path.
void AgentRpcServer(const std::string& path);

}  // namespace kv::daemon
