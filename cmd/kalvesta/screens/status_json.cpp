// The status screen's facts as one JSON object, for scripts and monitors.
#include <iostream>

#include <nlohmann/json.hpp>

#include "models/models.h"
#include "netwk/netwk.h"
#include "rpcclient/rpcclient.h"
#include "screens/detail.h"
#include "screens/screens.h"

namespace kv::screens {
namespace {

using nlohmann::ordered_json;
using namespace detail;

ordered_json TimeOrNull(const util::Time& t) { return t.IsZero() ? ordered_json(nullptr) : ordered_json(t.RFC3339()); }

// The device's figure when it has one, else what the agent keeps for the peer.
util::Time LastHandshake(const models::Peer& peer, const models::WgPeer* stats) {
  return stats && !stats->LastHandshakeTime.IsZero() ? stats->LastHandshakeTime : peer.LastHandshake;
}

ordered_json PeerObject(const models::Peer& peer, const models::WgPeerMap& wg_peers) {
  const auto it = wg_peers.find(peer.PublicKey);
  const models::WgPeer* stats = it == wg_peers.end() ? nullptr : &it->second;
  return {
      {"name", PeerName(peer)},
      {"dns", peer.PrivateDNS},
      {"address", peer.SecureIP},
      {"marker", PeerMarker(peer)},
      {"last_handshake", TimeOrNull(LastHandshake(peer, stats))},
      {"rx_bytes", stats ? stats->ReceiveBytes : 0},
      {"tx_bytes", stats ? stats->TransmitBytes : 0},
  };
}

ordered_json Peers(const ScreenInput& in, std::string_view search) {
  ordered_json peers = ordered_json::array();
  if (!ListsPeers(in)) return peers;
  for (const models::Peer& peer : in.peers)
    if (MatchesSearch(peer, search)) peers.push_back(PeerObject(peer, in.wg_peers));
  return peers;
}

// Time and outcome; a time of null when the agent has not synced yet or did
// not say.
ordered_json LastSyncObject(const std::optional<LastSync>& sync) {
  const LastSync none;
  const LastSync& s = sync ? *sync : none;
  const bool done = !s.time.IsZero();
  return {
      {"time", TimeOrNull(s.time)},
      {"ok", done && s.ok},
      {"error", done && !s.ok ? ordered_json(s.error) : ordered_json(nullptr)},
  };
}

ordered_json Relays(const std::vector<models::Relay>& relays) {
  ordered_json groups = ordered_json::array();
  const std::string_view state = RelayState(relays);
  for (const RelayGroup& group : GroupRelays(relays))
    groups.push_back({{"node", group.node}, {"destinations", group.destinations}, {"state", state}});
  return groups;
}

}  // namespace

std::string RenderStatusJSON(const ScreenInput& in, std::string_view search) {
  const Warning warning = FirstWarning(in);
  const ordered_json status = {
      {"account", AccountText(in.config)},
      {"agent", util::RunningWords[in.agent_reachable]},
      {"tunnel", util::RunningWords[TunnelRunning(in)]},
      {"internet", util::OnlineWords[in.internet_up]},
      {"warning", warning == Warning::None ? ordered_json(nullptr) : ordered_json(WarningHeadline(warning))},
      {"last_sync", LastSyncObject(in.last_sync)},
      {"node",
       {{"name", in.config.Wireguard.PrivateDNS},
        {"address", in.config.Wireguard.SecureIP},
        {"state", NodeState(in)}}},
      {"peers", Peers(in, search)},
      {"relays", Relays(in.config.Wireguard.Relays)},
  };
  // Names come from the central server and the user; a stray byte must not
  // make the whole report fail.
  return status.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

int StatusJSON(std::string_view search) {
  rpcclient::RPCClient rpc;
  const ScreenInput in =
      GatherStatus({rpc, models::GetConfigManagerClient(), [] { return netwk::IsInternetUp(); }}, true);
  std::cout << RenderStatusJSON(in, search) << std::flush;
  return 0;
}

}  // namespace kv::screens
