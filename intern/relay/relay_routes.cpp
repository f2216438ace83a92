// Host routes of the tunnel interface: relay subnets follow the relay list,
// and the interactive clean-up removes routes no configured peer names.
#include <algorithm>

#include <fmt/format.h>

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

void UpdateRoutingTable() {
  const models::Config cfg = detail::Config().GetConfigCopyClient();
  if (cfg.Wireguard.Servers.empty()) return;
  const std::string tunnel = config::WgInterface();
  const std::string& hub = cfg.Wireguard.Servers.front().AllowedIPs;
  if (!netwk::IPRouteExists(tunnel, hub)) netwk::IPRouteAdd(tunnel, hub);

  std::ostream& out = detail::Out();
  const std::vector<std::string> keep = GetAllAllowedIPs();
  out << "OtherIPs:\n";
  for (const std::string& entry : keep) out << entry << "\n";

  auto listed = netwk::IPRoutesByIface(tunnel);
  if (!listed) logging::Debug("Could not get routes: {}", listed.error().msg);
  const std::vector<std::string> routes = listed.value_or(std::vector<std::string>{});
  out << "All Routes:\n";
  for (const std::string& route : routes) out << route << "\n";

  for (const std::string& route : routes) {
    const bool kept = std::ranges::find(keep, route) != keep.end();
    out << fmt::format("route: {} = {}\n", route, kept);
    if (kept) continue;
    out << fmt::format("deleting route: {}\n", route);
    netwk::IPRouteDelete(tunnel, route);
  }
}

}  // namespace kv::relay
