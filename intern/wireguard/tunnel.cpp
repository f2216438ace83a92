// The tunnel as a whole: start, stop, whether it runs, and its routes.
#include <fmt/format.h>

#include <mutex>
#include <set>

#include "config/config.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "wireguard/wireguard.h"

namespace kv::wireguard {
namespace {

constexpr std::string_view kDefaultRoute = "0.0.0.0/0";

void SetTunnelWord(std::string_view word) { models::GetAppStateManager().SetTunnel(std::string(word)); }

// Routes are listed as "address/prefix"; a peer's bare address names the
// same destination as its /32, so both sides are compared in one form.
std::string CanonicalDestination(std::string_view text) {
  const auto nets = netwk::ParseIPList(text);
  return nets.size() == 1 ? nets.front().String() : std::string(text);
}

// Adds the routes of the destinations the interface lacks. One listing
// serves them all: a sync of 100 peers would otherwise run 100 `ip route
// list`, the bulk of an idle agent's work.
void AddMissingRoutes(const std::string& iface, const std::vector<std::string>& destinations) {
  const auto listing = netwk::IPRouteList(iface);
  std::set<std::string> added;
  for (const std::string& destination : destinations) {
    if (destination.empty()) continue;  // a peer without networks has no route
    if (listing && netwk::RouteListHas(*listing, destination)) continue;
    if (added.insert(destination).second) netwk::IPRouteAdd(iface, destination);
  }
}

// Start and stop never interleave: a stop between a start's creation of the
// interface and its programming would leave half a tunnel.
std::mutex& TunnelMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::vector<std::string> AllAllowedIPs(const models::Config& cfg) {
  std::vector<std::string> keep;
  if (cfg.Wireguard.Servers.empty()) return keep;
  keep.push_back(cfg.Wireguard.Servers.front().AllowedIPs);
  for (const models::Peer& peer : cfg.Wireguard.Peers)
    for (std::string_view piece : util::Split(peer.AllowedIPs, ',')) keep.emplace_back(piece);
  return keep;
}

bool GetTunnelState() {
  auto client = Client::Open();
  if (!client) return false;
  const bool found = client->DeviceAnswers(config::WgInterface());
  client->Close();
  return found;
}

util::Status WireguardTunnelStart() {
  std::lock_guard serial(TunnelMutex());
  logging::Debug("Starting WireGuard tunnels");
  SetTunnelWord("Starting");
  const models::Config cfg = models::GetConfigManager().GetConfigCopy();
  BuildWGConfigFile(cfg);
  const bool running = GetTunnelState();
  logging::Debug("WireGuard Tunnel Service is {} ", util::RunningWords[running]);
  if (!running) WgInterfaceUp(config::WgInterface());
  // Each step logs its own trouble; the next one still runs.
  (void)WGCheckAddress(cfg);
  if (auto port = WGCheckPort(cfg); !port) logging::Debug("{}", port.error().msg);
  (void)WGConfigUpdate(cfg);
  WGRoutesUpdate(cfg);
  SetTunnelWord(util::RunningWords[GetTunnelState()]);
  logging::Debug("WireguardTunnelStart - done");
  return {};
}

util::Status WireguardTunnelStop() {
  std::lock_guard serial(TunnelMutex());
  logging::Debug("Stopping Wireguard Tunnels");
  if (!GetTunnelState()) return {};
  SetTunnelWord("Stopping");
  {
    models::ConfigManager& manager = models::GetConfigManager();
    std::unique_lock lock(manager.StoreMutex());
    for (models::Peer& peer : manager.GetConfigInstance()->Wireguard.Peers) peer.IsAlive = false;
    if (auto saved = manager.SaveWhileLocked(); !saved) logging::Error("{}", saved.error().msg);
  }
  WgInterfaceDown(config::WgInterface());
  SetTunnelWord(util::RunningWords[GetTunnelState()]);
  logging::Debug("WireguardTunnelStop - done");
  return {};
}

void WGRoutesUpdate(const models::Config& cfg) {
  const std::string iface = config::WgInterface();
  if (cfg.Wireguard.Servers.empty()) {
    logging::Debug("No WireGuard servers in config file yet");
    return;
  }
  std::vector<std::string> wanted = {cfg.Wireguard.Servers.front().AllowedIPs};
  for (const models::Peer& peer : cfg.Wireguard.Peers) {
    for (std::string_view piece : util::Split(peer.AllowedIPs, ',')) {
      if (piece == kDefaultRoute) {
        fmt::print("Skipping default route\n");
        continue;
      }
      wanted.emplace_back(piece);
    }
  }
  AddMissingRoutes(iface, wanted);
  // The keep set comes from the live record: a sync may have changed it.
  const std::vector<std::string> keep_list = AllAllowedIPs(models::GetConfigManager().GetConfigCopy());
  std::set<std::string> keep;
  for (const std::string& destination : keep_list) keep.insert(CanonicalDestination(destination));
  auto routes = netwk::IPRoutesByIface(iface);
  if (!routes) {
    logging::Debug("error getting routes: {}", routes.error().msg);
    return;
  }
  for (const std::string& route : *routes)
    if (!keep.contains(CanonicalDestination(route))) netwk::IPRouteDelete(iface, route);
}

}  // namespace kv::wireguard
