// The status screen: the agent's, tunnel's and internet link's state, the
// mesh peers and the relay destinations.
#include <algorithm>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/config.h"
#include "models/models.h"
#include "netwk/netwk.h"
#include "rpcclient/rpcclient.h"
#include "screens/detail.h"
#include "screens/screens.h"

namespace kv::screens {
namespace detail {

namespace {

size_t Characters(std::string_view text) {
  return static_cast<size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::string LeftAligned(std::string_view text, size_t width) {
  std::string out(text);
  if (const size_t n = Characters(text); n < width) out.append(width - n, ' ');
  return out;
}

std::string RightAligned(std::string_view text, size_t width) {
  const size_t n = Characters(text);
  std::string out(n < width ? width - n : 0, ' ');
  return out.append(text);
}

std::string AccountText(const models::Config& config) {
  return !config.Username.empty() && config.Authenticated ? config.Username : "not authenticated";
}

bool TunnelRunning(const ScreenInput& in) { return in.app_state && in.app_state->Tunnel == "Running"; }

Warning FirstWarning(const ScreenInput& in) {
  if (in.app_state && in.app_state->Service == "Unknown") return Warning::ServiceNotInstalled;
  if (!in.agent_reachable) return Warning::AgentNotRunning;
  if (!in.config.Authenticated) return Warning::NoAccount;
  if (!in.internet_up) return Warning::InternetLost;
  return Warning::None;
}

std::string_view WarningHeadline(Warning warning) {
  switch (warning) {
    case Warning::ServiceNotInstalled: return "The Kalvesta service is not installed";
    case Warning::AgentNotRunning: return "Kalvesta Agent is not running";
    case Warning::NoAccount: return "No account information provided";
    case Warning::InternetLost: return "Internet connection lost";
    case Warning::None: break;
  }
  return "";
}

std::string_view NodeState(const ScreenInput& in) {
  if (!TunnelRunning(in)) return "-";
  return in.config.Wireguard.Servers.empty() ? "off" : "on";
}

bool ListsPeers(const ScreenInput& in) { return in.agent_reachable && TunnelRunning(in); }

std::string_view PeerMarker(const models::Peer& peer) {
  if (peer.IsAlive && peer.IsLocal) return "local";
  if (peer.IsAlive && peer.RelayHost) return "relay";
  if (peer.IsAlive) return "ok";
  if (peer.IsContact) return "r ok";
  return "-";
}

const std::string& PeerName(const models::Peer& peer) {
  return peer.Description.empty() ? peer.Name : peer.Description;
}

bool MatchesSearch(const models::Peer& peer, std::string_view search) {
  if (search.empty()) return true;
  auto has = [&](const std::string& field) { return field.find(search) != std::string::npos; };
  return has(peer.SecureIP) || has(peer.PrivateDNS) || has(peer.Name) || has(peer.Description);
}

std::vector<RelayGroup> GroupRelays(const std::vector<models::Relay>& relays) {
  std::vector<RelayGroup> groups;
  for (const models::Relay& relay : relays) {
    auto group = std::ranges::find(groups, relay.Node, &RelayGroup::node);
    if (group == groups.end()) group = groups.insert(groups.end(), RelayGroup{relay.Node, {}});
    if (std::ranges::find(group->destinations, relay.Dest) == group->destinations.end())
      group->destinations.push_back(relay.Dest);
  }
  return groups;
}

std::string_view RelayState(const std::vector<models::Relay>& relays) {
  return std::ranges::any_of(relays, &models::Relay::Active) ? "on" : "off";
}

}  // namespace detail

namespace {

using namespace detail;

constexpr int kNameWidth = 35;

// Name, mesh name and a short state word, the shape of every listed row.
std::string Row(std::string_view name, std::string_view dns, std::string_view state) {
  return LeftAligned(name, 32) + RightAligned(dns, 41) + RightAligned(state, 7) + "\n";
}

std::string TitleLine(const ScreenInput& in) {
  const std::string left = fmt::format("Kalvesta {} Status v{}  b{}", in.build.node_type, in.build.version, in.build.build);
  return LeftAligned(left, 45) + RightAligned("Account: " + AccountText(in.config), 35) + "\n\n";
}

std::string StateLine(const ScreenInput& in) {
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"Agent: ", util::RunningWords[in.agent_reachable]},
      {"Tunnels: ", util::RunningWords[TunnelRunning(in)]},
      {"Internet: ", util::OnlineWords[in.internet_up]},
  };
  std::string line = " ";
  for (const auto& [label, word] : pairs) line += RightAligned(label, 13) + LeftAligned(word, 13);
  return line + "\n";
}

// Under the status words, labelled as they are; nothing when the agent did
// not say.
std::string LastSyncLine(const ScreenInput& in) {
  if (!in.last_sync) return "";
  const LastSync& sync = *in.last_sync;
  std::string text = "none yet";
  if (!sync.time.IsZero())
    text = fmt::format("{}, {}", util::Timeago(sync.time, in.now), sync.ok ? "ok" : "failed: " + sync.error);
  return " " + RightAligned("Last sync: ", 13) + text + "\n";
}

std::string WarningBlock(const ScreenInput& in) {
  const Warning warning = FirstWarning(in);
  if (warning == Warning::None) return "";
  std::string block = fmt::format("*** {}\n", WarningHeadline(warning));
  if (warning == Warning::NoAccount) block += fmt::format("    usage: {} login [username]\n", in.invocation_name);
  return block + "\n";
}

std::string PeerRows(const ScreenInput& in, std::string_view search) {
  std::string rows;
  for (const models::Peer& peer : in.peers) {
    if (!MatchesSearch(peer, search)) continue;
    rows += Row(util::Ellipsis(PeerName(peer), kNameWidth), peer.PrivateDNS, PeerMarker(peer));
  }
  return rows;
}

std::string RelayBlock(const std::vector<models::Relay>& relays) {
  std::string block;
  const std::string_view state = RelayState(relays);
  for (const RelayGroup& group : GroupRelays(relays)) {
    block += Row("Relay destinations via", group.node, state);
    block += fmt::format("  {}\n", fmt::join(group.destinations, ", "));
  }
  return block;
}

}  // namespace

BuildIdentity ThisBuild() { return {config::NodeType(), config::Version(), config::Build()}; }

std::string RenderStatus(const ScreenInput& in, std::string_view search) {
  std::string out = TitleLine(in) + StateLine(in) + LastSyncLine(in) + "\n" + WarningBlock(in);
  out += Row("This Computer", in.unconfigured.empty() ? in.config.Wireguard.PrivateDNS : in.unconfigured,
             NodeState(in));
  if (!ListsPeers(in)) return out;
  out += PeerRows(in, search);
  out += "\n";
  return out + RelayBlock(in.config.Wireguard.Relays);
}

int Status(std::string_view search, const std::string& invocation_name) {
  rpcclient::RPCClient rpc;
  ScreenInput in = GatherStatus({rpc, models::GetConfigManagerClient(), [] { return netwk::IsInternetUp(); }});
  in.invocation_name = invocation_name;
  std::cout << RenderStatus(in, search) << std::flush;
  return 0;
}

}  // namespace kv::screens
