// The commands "relay" and "relays": the relay list of this node, and this
// host's own relaying.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>

#include "client/client.h"
#include "commands.h"
#include "models/models.h"
#include "relay/relay.h"
#include "rpcclient/rpcclient.h"

namespace kv::cmd {
namespace {

void AskAgentToSync() {
  rpcclient::RPCClient rpc;
  client::AgentClient agent(rpc, models::GetConfigManagerClient());
  (void)agent.RunAgentSync();
}

// relay set NODE DEST...: the node is the third word, the destinations the rest.
int SetRelays(const std::vector<std::string>& args) {
  const std::string node = args.size() > 3 ? args[3] : "";
  const std::vector<std::string> dests(args.begin() + std::min<size_t>(args.size(), 4), args.end());
  if (node.empty() || (node != "none" && dests.empty())) return Usage("'relay set' requires a name and subnet");
  fmt::print("Setting relay {} to {}\n", node, fmt::join(dests, ", "));
  std::fflush(stdout);
  relay::AddRelay(node, dests);
  AskAgentToSync();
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
  const std::string sub = args.size() > 2 ? util::ToLower(args[2]) : "";
  if (sub == "add" || sub == "set") return SetRelays(args);
  if (sub == "list") ListRelays();
  else if (sub == "enable" || sub == "disable") {
    relay::RelayHostEnableClient(sub == "enable", "");
    AskAgentToSync();
  } else if (sub == "status" || sub.empty()) {
    relay::ShowRelayStatus();
  } else if (sub == "cleanup") {
    fmt::print("Cleaning up routing table\n");
    std::fflush(stdout);
    relay::UpdateRoutingTable();
  } else if (sub == "install" || sub == "uninstall") {
    relay::SetupRelay(sub == "install");
  } else {
    return Usage("'relay set' requires a name and subnet(s)");
  }
  return 0;
}

}  // namespace kv::cmd
