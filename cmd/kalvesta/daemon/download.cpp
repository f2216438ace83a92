// The configuration download: the node's facts go to the central server,
// the mesh it answers comes back into the configuration record.
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <shared_mutex>

#include "config/config.h"
#include "daemon/daemon.h"
#include "logging/logging.h"
#include "wireguard/wireguard.h"

namespace kv::daemon {
namespace {

constexpr std::chrono::seconds kDownloadLimit{15};

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string LocalDateTime(const util::Time& t) { return util::FormatDatef("%Y-%m-%d %H:%M:%S", t.InLocal()); }

// Step 3: what the node knows of itself goes into the record first.
void StoreLocalFacts(models::ConfigManager& manager, const LocalFacts& facts) {
  std::unique_lock lock(manager.StoreMutex());
  models::Config& cfg = *manager.GetConfigInstance();
  cfg.Wireguard.Macaddress = facts.mac;
  cfg.Wireguard.MACs = fmt::format("{}", fmt::join(facts.macs, ","));
  cfg.Wireguard.LocalIP = facts.outbound_ip;
  cfg.Version = config::Version();
  cfg.Build = config::Build();
  if (!facts.local_endpoint.empty()) cfg.Wireguard.LocalEndpoint = facts.local_endpoint;
  (void)manager.SaveWhileLocked();
}

util::Result<std::string> Exchange(const std::string& server, const std::string& guid, const std::string& body) {
  const std::string url = server + "/api/client/get/config/" + guid;
  logging::Debug("sync - contacting server");
  auto answer = netwk::HTTPPost(url, body, {std::string(kContentType), std::string(kUserAgent)}, kDownloadLimit);
  if (!answer) {
    logging::Warn("sync - failed to contact the server: {}", server);
    return util::Fail(fmt::format("sync - failed to contact the server {}: {}", server, answer.error().msg));
  }
  if (answer->status != 200)
    return util::Fail(fmt::format("sync - server {} returned status code {}", server, answer->status));
  return std::move(answer->body);
}

// Step 11, under the store lock: the server refused this node.
util::Status StoreRefusal(models::ConfigManager& manager, const std::string& error, const std::string& hostname) {
  logging::Warn("sync - server returned an error: {}", error);
  models::Config& cfg = *manager.GetConfigInstance();
  cfg.Authenticated = false;
  if (cfg.NodeName.empty()) cfg.NodeName = hostname;
  (void)manager.SaveWhileLocked();
  return util::Fail(error);
}

}  // namespace

util::Result<LocalFacts> GatherLocalFacts() {
  LocalFacts facts;
  auto macs = netwk::GetMACs();
  if (!macs) {
    logging::Warn("error getting MAC addresses: {}", macs.error().msg);
    return util::Fail(fmt::format("error getting MAC addresses: {}", macs.error().msg));
  }
  facts.macs = std::move(*macs);
  facts.mac = facts.macs.empty() ? "" : facts.macs.front();  // GetMAC without a second look
  facts.outbound_ip = netwk::GetAddressOutbound();
  if (auto endpoint = wireguard::GetLocalEndpoint(config::WgInterface())) facts.local_endpoint = *endpoint;
  facts.hostname = HostName();
  facts.stats = wireguard::GetWgPeersCache();
  return facts;
}

util::Status ConfigDownload(models::ConfigManager& manager, const DownloadHooks& hooks) {
  logging::Debug("sync - downloading peers");
  auto facts = hooks.gather();
  if (!facts) return std::unexpected(facts.error());
  StoreLocalFacts(manager, *facts);

  nlohmann::json request;
  std::string server, guid;
  {
    std::shared_lock lock(manager.StoreMutex());
    const models::Config& cfg = *manager.GetConfigInstance();
    request = DownloadRequestBody(cfg, *facts);
    server = cfg.ConfigServer;
    guid = cfg.GUID;
  }
  auto body = Exchange(server, guid, request.dump());
  if (!body) return std::unexpected(body.error());
  auto response = ParseDownloadResponse(*body, request);
  if (!response) {
    logging::Warn("sync - failed to decode JSON response: {}", response.error().msg);
    return util::Fail("sync - failed to decode JSON response: " + response.error().msg);
  }

  logging::Debug("sync - processing response");
  (void)manager.Load();
  std::vector<models::Relay> relays;
  std::string own_network;
  {
    std::unique_lock lock(manager.StoreMutex());
    if (!response->error.empty()) return StoreRefusal(manager, response->error, facts->hostname);
    models::Config& cfg = *manager.GetConfigInstance();
    ApplyDownloadSettings(cfg, *response);
    relays = cfg.Wireguard.Relays;
    own_network = cfg.Wireguard.Network;
  }

  const util::Time now = hooks.now();
  std::vector<models::Peer> servers = BuildServers(*response, facts->stats, now);
  std::vector<models::Peer> peers = BuildPeers(*response, facts->stats, relays, own_network, now);
  ApplyReachability(peers, hooks.reach(peers), hooks.now());
  logging::Debug("sync - downloaded {} peers", peers.size());

  std::unique_lock lock(manager.StoreMutex());
  models::Config& cfg = *manager.GetConfigInstance();
  cfg.Wireguard.Servers = std::move(servers);
  cfg.Wireguard.Peers = std::move(peers);
  cfg.Updated = LocalDateTime(hooks.now());
  if (auto saved = manager.SaveWhileLocked(); !saved) return util::Fail("error saving config: " + saved.error().msg);
  return {};
}

}  // namespace kv::daemon
