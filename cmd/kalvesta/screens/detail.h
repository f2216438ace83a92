// What the status screen and its JSON form share: the facts derived from the
// gathered input, and column padding.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "screens/screens.h"

namespace kv::screens::detail {

// Padding to a width counted in characters (UTF-8 code points); a longer
// text is never cut.
std::string LeftAligned(std::string_view text, size_t width);
std::string RightAligned(std::string_view text, size_t width);

// The user name when authenticated, else "not authenticated".
std::string AccountText(const models::Config& config);
// The agent's Tunnel word is exactly "Running".
bool TunnelRunning(const ScreenInput& in);

enum class Warning { None, ServiceNotInstalled, AgentNotRunning, NoAccount, InternetLost };
// The one warning the screen shows: the first that applies.
Warning FirstWarning(const ScreenInput& in);
// The warning's first line without its "*** " lead; empty for None.
std::string_view WarningHeadline(Warning warning);

// "on"/"off" by whether servers are configured while the tunnel runs, else "-".
std::string_view NodeState(const ScreenInput& in);
// Peers are listed only when the agent answers and the tunnel runs.
bool ListsPeers(const ScreenInput& in);
// "local", "relay", "ok", "r ok" or "-".
std::string_view PeerMarker(const models::Peer& peer);
// The description, or the name when it has none.
const std::string& PeerName(const models::Peer& peer);
// An empty search matches every peer; otherwise a case-sensitive substring
// of its SecureIP, PrivateDNS, Name or Description.
bool MatchesSearch(const models::Peer& peer, std::string_view search);

// The relay entries grouped by node, nodes and destinations each in order of
// first appearance, without repeats.
struct RelayGroup {
  std::string node;
  std::vector<std::string> destinations;
};
std::vector<RelayGroup> GroupRelays(const std::vector<models::Relay>& relays);
// "on" when any entry is active, else "off": one word for every group.
std::string_view RelayState(const std::vector<models::Relay>& relays);

}  // namespace kv::screens::detail
