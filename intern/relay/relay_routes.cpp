// Host routes of the tunnel interface: relay subnets follow the relay list,
// and the interactive clean-up removes routes no configured peer names.
#include <algorithm>

#include "config/config.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "relay/detail.h"
#include "relay/relay.h"

namespace kv::relay {

void UpdateRelayRoutes(const models::Config& cfg) {
  const std::string tunnel = config::WgInterface();
  for (const models::Relay& r : cfg.Wireguard.Relays) {
    const bool exists = netwk::IPRouteExists(tunnel, r.Subnet);
    if (r.Active && !exists) netwk::IPRouteAdd(tunnel, r.Subnet);
    if (!r.Active && exists) netwk::IPRouteDelete(tunnel, r.Subnet);
  }
}

namespace {

std::vector<std::string> TunnelRoutes(const std::string& tunnel) {
  auto listed = netwk::IPRoutesByIface(tunnel);
  if (!listed) logging::Debug("Could not get routes: {}", listed.error().msg);
  return listed.value_or(std::vector<std::string>{});
}

}  // namespace

std::vector<std::string> UpdateRoutingTable() {
  const models::Config cfg = detail::Config().GetConfigCopyClient();
  if (cfg.Wireguard.Servers.empty()) return {};
  const std::string tunnel = config::WgInterface();
  const std::string& hub = cfg.Wireguard.Servers.front().AllowedIPs;
  if (!netwk::IPRouteExists(tunnel, hub)) netwk::IPRouteAdd(tunnel, hub);

  const std::vector<std::string> keep = GetAllAllowedIPs();
  std::vector<std::string> stale;
  for (const std::string& route : TunnelRoutes(tunnel)) {
    if (std::ranges::find(keep, route) != keep.end()) continue;
    netwk::IPRouteDelete(tunnel, route);
    stale.push_back(route);
  }
  if (stale.empty()) return stale;
  // A delete that failed is only logged: say only what is gone.
  const std::vector<std::string> left = TunnelRoutes(tunnel);
  std::erase_if(stale, [&](const std::string& route) { return std::ranges::find(left, route) != left.end(); });
  return stale;
}

}  // namespace kv::relay
