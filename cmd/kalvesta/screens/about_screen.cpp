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
  std::string out = fmt::format("Kalvesta Network Control v{}\n", in.build.version);
  out += Line("Username", UserText(in));
  out += Line("Tunnel Name", wg.PrivateDNS);
  out += Line("Secure IP", wg.SecureIP);
  out += Line("Config Broker", wg.Servers.empty() ? "" : wg.Servers.front().PrivateDNS);
  out += Line("Last Contact", LastContactText(in));
  out += Line("Account Server", c.ConfigServer);
  out += Line("Public Key", wg.PublicKey);
  out += Line("Local Endpoint", wg.LocalEndpoint);
  out += Line("Node Type", in.build.node_type);
  out += Line("Relay Hosting", util::EnabledWords[wg.RelayHost]);
  out += RelayRouteLines(wg.Relays);
  out += Line("Tunnel", in.app_state ? in.app_state->Tunnel : "");
  out += Line("Internet", util::ConnectedWords[in.internet_up]);
  out += Line("AutoStart", util::EnabledWords[c.AutoStart]);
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
