// The about screen: the node's main settings, one per line.
#include <iostream>

#include <fmt/format.h>

#include "models/models.h"
#include "netwk/netwk.h"
#include "rpcclient/rpcclient.h"
#include "screens/detail.h"
#include "screens/screens.h"

namespace kv::screens {
namespace {

using detail::RightAligned;

std::string Line(std::string_view label, std::string_view value) {
  return RightAligned(label, 15) + ": " + std::string(value) + "\n";
}

// Stricter than the status screen's account text: the token must be there
// too, unless the record is the agent's copy, which never carries it.
std::string UserText(const ScreenInput& in) {
  const models::Config& c = in.config;
  const bool has_token = !c.AuthToken.empty() || in.token_withheld;
  return c.Authenticated && has_token && !c.Username.empty() ? c.Username : "not authenticated";
}

std::string LastContactText(const ScreenInput& in) {
  if (in.config.Wireguard.Servers.empty()) return "never";
  return util::Timeago(in.last_contact, in.now);
}

// The agent's word; none when its reply had no record.
std::string TunnelText(const ScreenInput& in) {
  if (!in.agent_reachable) return "unknown (the agent is not running)";
  return in.app_state ? in.app_state->Tunnel : "";
}

// One line per relay, labelled only on the first; "none" without relays.
std::string RelayRouteLines(const std::vector<models::Relay>& relays) {
  if (relays.empty()) return Line("Relay Routes", "none");
  std::string lines;
  for (const models::Relay& relay : relays)
    lines += Line(lines.empty() ? "Relay Routes" : "", fmt::format("{} -> {}", relay.Dest, relay.Node));
  return lines;
}

}  // namespace

std::string RenderAbout(const ScreenInput& in) {
  const models::Config& c = in.config;
  const models::Wireguard& wg = c.Wireguard;
  // Without a configuration its lines make way for one that says why.
  const bool configured = in.unconfigured.empty();
  std::string out = fmt::format("Kalvesta Network Control v{}\n", in.build.version);
  auto setting = [&](std::string_view label, std::string_view value) {
    if (configured) out += Line(label, value);
  };
  if (!configured) out += Line("Configuration", in.unconfigured);
  setting("Username", UserText(in));
  setting("Tunnel Name", wg.PrivateDNS);
  setting("Secure IP", wg.SecureIP);
  setting("Config Broker", wg.Servers.empty() ? "" : wg.Servers.front().PrivateDNS);
  setting("Last Contact", LastContactText(in));
  setting("Account Server", c.ConfigServer);
  setting("Public Key", wg.PublicKey);
  setting("Local Endpoint", wg.LocalEndpoint);
  out += Line("Node Type", in.build.node_type);
  setting("Relay Hosting", util::EnabledWords[wg.RelayHost]);
  if (configured) out += RelayRouteLines(wg.Relays);
  out += Line("Tunnel", TunnelText(in));
  out += Line("Internet", util::ConnectedWords[in.internet_up]);
  setting("AutoStart", util::EnabledWords[c.AutoStart]);
  out += Line("Version", in.build.version);
  out += Line("Build", in.build.build);
  return out;
}

int Config(bool token_withheld) {
  rpcclient::RPCClient rpc;
  const ScreenInput in = GatherAbout(
      {rpc, models::GetConfigManagerClient(), [] { return netwk::IsInternetUp(); }, token_withheld});
  std::cout << RenderAbout(in) << std::flush;
  return 0;
}

}  // namespace kv::screens
