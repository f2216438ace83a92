// Gathering the screens' facts: the configuration copy, the agent's answers
// and the internet word. The agent tests the link with the service's
// settings; this process tests it with its own only when no agent says.
#include "client/client.h"
#include "common/common.h"
#include "logging/logging.h"
#include "screens/detail.h"
#include "screens/screens.h"

namespace kv::screens {
namespace {

// The agent's record of its last sync, when the reply carries it whole.
std::optional<LastSync> LastSyncOf(const common::ValueMap& reply) {
  const auto* time = common::Find<util::Time>(reply, "LastSync");
  const auto* ok = common::Find<bool>(reply, "LastSyncOK");
  const auto* error = common::Find<std::string>(reply, "LastSyncError");
  if (!time || !ok || !error) return std::nullopt;
  return LastSync{*time, *ok, *error};
}

// Reachability and status words. A reply without a record leaves the words
// empty; a failed call leaves the agent unreachable.
util::Status AskAppState(sharedinterface::ClientInterface& rpc, ScreenInput& in) {
  auto reply = rpc.ElevateCallAgent("Daemon.GetAppState", {});
  if (!reply) return std::unexpected(reply.error());
  in.agent_reachable = true;
  if (const auto* state = common::Find<models::AppState>(*reply, "AppState")) {
    in.app_state = *state;
  } else {
    logging::Debug("Error: could not get app state");
  }
  in.last_sync = LastSyncOf(*reply);
  return {};
}

// A failed call or a reply without a peer list gives no peers.
void AskPeers(sharedinterface::ClientInterface& rpc, ScreenInput& in) {
  auto reply = rpc.ElevateCallAgent("Daemon.GetCurrentPeers", {});
  if (!reply) return;
  if (auto* peers = common::Find<std::vector<models::Peer>>(*reply, "Peers")) in.peers = std::move(*peers);
}

// The peers and the device statistics in one call.
void AskPeersWithStatistics(sharedinterface::ClientInterface& rpc, ScreenInput& in) {
  auto reply = rpc.ElevateCallAgent("Daemon.GetAgentState", {});
  if (!reply) return;
  if (auto* peers = common::Find<std::vector<models::Peer>>(*reply, "Peers")) in.peers = std::move(*peers);
  if (auto* stats = common::Find<models::WgPeerMap>(*reply, "WgPeers")) in.wg_peers = std::move(*stats);
}

// The agent's word once its first test has run ("Unknown" before), else
// this process's own test.
bool InternetUp(const ScreenSources& sources, const ScreenInput& in) {
  const std::string word = in.app_state ? in.app_state->Internet : "";
  if (word == util::OnlineWords[true]) return true;
  if (word == util::OnlineWords[false]) return false;
  return sources.internet_up();
}

// The configuration and the agent's status words.
ScreenInput Start(const ScreenSources& sources) {
  ScreenInput in;
  in.config = sources.config.GetConfigCopyClient();
  if (auto why = sources.config.Unconfigured()) in.unconfigured = why->msg;
  in.token_withheld = sources.token_withheld;
  in.build = ThisBuild();
  if (auto asked = AskAppState(sources.rpc, in); !asked) logging::Debug("agent state: {}", asked.error().msg);
  return in;
}

}  // namespace

ScreenInput GatherStatus(const ScreenSources& sources, bool with_statistics) {
  ScreenInput in = Start(sources);
  if (detail::ListsPeers(in)) {
    if (with_statistics) {
      AskPeersWithStatistics(sources.rpc, in);
    } else {
      AskPeers(sources.rpc, in);
    }
  }
  in.internet_up = InternetUp(sources, in);
  in.now = util::Time::Now();
  return in;
}

ScreenInput GatherAbout(const ScreenSources& sources) {
  ScreenInput in = Start(sources);
  if (in.agent_reachable && !in.config.Wireguard.Servers.empty()) {
    client::AgentClient agent(sources.rpc, sources.config);
    in.last_contact = agent.CheckLastContact(in.config.Wireguard.Servers.front().PublicKey);
  }
  in.internet_up = InternetUp(sources, in);
  in.now = util::Time::Now();
  return in;
}

}  // namespace kv::screens
