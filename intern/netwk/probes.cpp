// Whether peers answer as themselves on their LAN and mesh addresses: the
// identity probes and the rules that combine them, all driven by one probe
// engine on the calling thread.
#include <fmt/format.h>

#include "netwk/detail.h"
#include "netwk/netwk.h"
#include "netwk/prober.h"

namespace kv::netwk {
namespace {

using prober::Answer;
using prober::Kind;

constexpr std::string_view kGreeting = "Hello Kalvesta!";
constexpr std::size_t kProbesPerPeer = 4;

// The remote GUID when the body carries the greeting, else the whole body.
std::string GuidOf(const std::string& body) {
  if (body.find(kGreeting) == std::string::npos) return body;
  return std::string(detail::SplitBlank(body).front());
}

bool Probed(const models::Peer& peer) { return !peer.SecureIP.empty() && !peer.LocalIP.empty(); }

// The four probes of a peer: host and node identity on its LAN address, then
// on its mesh address.
void AddProbes(const models::Peer& peer, const ProbeOptions& options, std::vector<prober::Probe>& probes) {
  for (const std::string* address : {&peer.LocalIP, &peer.SecureIP}) {
    probes.push_back({Kind::kHostID, *address, options.host_id_port, ""});
    probes.push_back({Kind::kNodeID, *address, options.node_id_port, ""});
  }
}

// The rules on the answers of AddProbes, in its order. A probe that got no
// answer never matches, not even an empty GUID or MAC list.
Reachability Judge(const models::Peer& peer, std::span<const Answer> answers) {
  const auto is_guid = [&](const Answer& a) { return a && GuidOf(*a) == peer.GUID; };
  const auto is_macs = [&](const Answer& a) { return a && *a == peer.MACs; };
  const bool lan = is_guid(answers[0]) || is_macs(answers[1]);
  const bool mesh = is_guid(answers[2]) || is_macs(answers[3]);
  return {.reachable = lan || mesh, .local = lan};
}

// One pass over all peers: every probe runs at once in one engine.
std::vector<Reachability> ProbePeers(const std::vector<models::Peer>& peers, const ProbeOptions& options) {
  std::vector<prober::Probe> probes;
  probes.reserve(peers.size() * kProbesPerPeer);
  for (const models::Peer& peer : peers)
    if (Probed(peer)) AddProbes(peer, options, probes);
  const std::vector<Answer> answers = prober::Run(probes, options.limit, options.max_in_flight);

  std::vector<Reachability> found(peers.size());
  std::span<const Answer> rest(answers);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (!Probed(peers[i])) continue;
    found[i] = Judge(peers[i], rest.first(kProbesPerPeer));
    rest = rest.subspan(kProbesPerPeer);
  }
  return found;
}

Answer ProbeOne(prober::Probe probe, const ProbeOptions& options) {
  return std::move(prober::Run({&probe, 1}, options.limit, options.max_in_flight).front());
}

}  // namespace

util::Result<std::string> IdentifyRemoteHost(const std::string& address, const ProbeOptions& options) {
  auto body = ProbeOne({Kind::kHostID, address, options.host_id_port, ""}, options);
  if (!body) return body;
  return GuidOf(*body);
}

util::Result<std::string> IdentifyRemoteHostRPC(const std::string& address, const std::string& arg,
                                                const ProbeOptions& options) {
  return ProbeOne({Kind::kNodeID, address, options.node_id_port, arg}, options);
}

Reachability IsHostReachable(const models::Peer& peer, const ProbeOptions& options) {
  return ProbePeers({peer}, options).front();
}

ReachableMaps ReachableHostMap(const std::vector<models::Peer>& peers, const ProbeOptions& options) {
  const std::vector<Reachability> found = ProbePeers(peers, options);
  ReachableMaps maps;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    // Of peers sharing a key, the later one overwrites.
    maps.reachable[peers[i].PublicKey] = found[i].reachable;
    maps.local[peers[i].PublicKey] = found[i].local;
  }
  return maps;
}

}  // namespace kv::netwk
