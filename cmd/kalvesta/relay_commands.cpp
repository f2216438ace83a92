// The commands "relay" and "relays": the relay list of this node, and this
// host's own relaying.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>

#include "client/client.h"
#include "commands.h"
#include "models/models.h"
#include "relay/relay.h"
#include "rpcclient/rpcclient.h"

namespace kv::cmd {
namespace {

// The relay module's calls on the agent were all answered; then a sync.
int SentAndSynced(std::string_view what) {
  if (auto failure = TakeRelayChannelFailure()) return Failed(what, *failure);
  rpcclient::RPCClient rpc;
  client::AgentClient agent(rpc, models::GetConfigManagerClient());
  if (auto asked = agent.RunAgentSync(); !asked) return Failed(what, asked.error());
  return 0;
}

bool IsRelayHost(const models::Config& cfg, const std::string& node) {
  return std::ranges::any_of(cfg.Wireguard.Peers,
                             [&](const models::Peer& p) { return p.RelayHost && p.PrivateDNS == node; });
}

// What the relay list would refuse, said before anything changes.
util::Status CheckRelay(const std::string& node, const std::vector<std::string>& dests) {
  // "all" stands for every destination; it is never looked up.
  for (const std::string& dest : dests)
    if (dest != "all" && !relay::NameToSubnets32(dest))
      return util::Fail(fmt::format("{} is not a valid destination", dest));
  const models::Config cfg = models::GetConfigManagerClient().GetConfigCopyClient();
  if (!IsRelayHost(cfg, node)) return util::Fail(fmt::format("{} is not a relay host of this mesh", node));
  const std::vector<models::Relay>& current = cfg.Wireguard.Relays;
  if (!current.empty() && current.front().Node != node)
    return util::Fail(fmt::format("{} is already the relay node: remove it first with `kalvesta relays set none`",
                                  current.front().Node));
  return {};
}

// relay set NODE DEST...: the node is the third word, the destinations the rest.
int SetRelays(const std::vector<std::string>& args) {
  const std::string node = args.size() > 3 ? args[3] : "";
  const std::vector<std::string> dests(args.begin() + std::min<size_t>(args.size(), 4), args.end());
  if (node.empty() || (node != "none" && dests.empty())) return Usage("'relay set' requires a name and subnet");
  if (node != "none" && node != "off") {
    if (auto checked = CheckRelay(node, dests); !checked) return Failed("relay set", checked.error());
  }
  fmt::print("Setting relay {} to {}\n", node, fmt::join(dests, ", "));
  std::fflush(stdout);
  (void)TakeRelayChannelFailure();
  relay::AddRelay(node, dests);
  return SentAndSynced("relay set");
}

// relay install/uninstall: each step taken as a line, then what stopped it.
int SwitchRelayHost(const std::string& sub) {
  const relay::HostChange change = relay::SetupRelay(sub == "install");
  for (const std::string& line : change.done) fmt::print("{}\n", line);
  std::fflush(stdout);
  if (!change.status) return Failed("relay " + sub, change.status.error());
  return 0;
}

void ListRelays() {
  const models::Config cfg = models::GetConfigManagerClient().GetConfigCopyClient();
  fmt::print("{:<30}  {:<30}  {:<15}  {:<5}\n", "Relay Host", "Destination", "Subnet", "Active");
  for (const models::Relay& r : cfg.Wireguard.Relays)
    fmt::print("{:<30}  {:<30}  {:<15}  {:<5}\n", r.Node, r.Dest, r.Subnet, r.Active ? "true" : "false");
}

}  // namespace

std::optional<int> RunRelayCommand(const std::string& word, const std::vector<std::string>& args) {
  if (word != "relay" && word != "relays") return std::nullopt;
  // The module only logs a failed call to the agent: through this channel the
  // command learns of it.
  relay::Init(models::GetConfigManagerClient(), RelayChannel());
  const std::string sub = args.size() > 2 ? util::ToLower(args[2]) : "";
  if (sub == "add" || sub == "set") return SetRelays(args);
  if (sub == "list") ListRelays();
  else if (sub == "enable" || sub == "disable") {
    (void)TakeRelayChannelFailure();
    relay::RelayHostEnableClient(sub == "enable", "");
    return SentAndSynced("relay " + sub);
  } else if (sub == "status" || sub.empty()) {
    relay::ShowRelayStatus();
  } else if (sub == "cleanup") {
    const std::vector<std::string> removed = relay::UpdateRoutingTable();
    for (const std::string& route : removed) fmt::print("Removed route {}\n", route);
    if (removed.empty()) fmt::print("No route to remove\n");
  } else if (sub == "install" || sub == "uninstall") {
    return SwitchRelayHost(sub);
  } else {
    return Usage("'relay' requires [set|add|list|status|enable|disable|install|uninstall|cleanup]");
  }
  return 0;
}

}  // namespace kv::cmd
