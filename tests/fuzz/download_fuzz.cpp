// The central server's answer to the configuration download, taken as the
// sync takes it: checked against the request, laid over the record, turned
// into servers and peers with their alive and LAN flags, and saved. What
// the sync saves must reload as itself, and every time it derived from
// the answer must be a sound one.
#include <string_view>

#include "daemon/daemon.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/record_check.h"
#include "models/fixtures.h"

namespace {

using namespace kv;

// A peer key the device has statistics for, so answers naming it take the
// device's handshake.
constexpr const char* kKnownKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

struct Setting {
  models::Config config = models::fixtures::SampleConfig(1);
  daemon::LocalFacts facts;
  nlohmann::json request;
  util::Time now = util::Time::FromUnix(1723537145, 250000000, 7200);
};

const Setting& TheSetting() {
  static const Setting setting = [] {
    Setting s;
    s.config.Wireguard.Network = "100.64.0.0/10";
    s.facts = {.mac = "02:00:00:00:00:01",
               .macs = {"02:00:00:00:00:01"},
               .outbound_ip = "192.0.2.5",
               .local_endpoint = "192.0.2.5:51820",
               .hostname = "fuzz-host"};
    s.facts.stats[kKnownKey] = {.PublicKey = kKnownKey,
                                .LastHandshakeTime = util::Time::FromUnix(1723537100, 7, 0)};
    s.request = daemon::DownloadRequestBody(s.config, s.facts);
    return s;
  }();
  return setting;
}

// The probes' verdict, made up: every second peer answers, every third on the LAN.
netwk::ReachableMaps Reach(const std::vector<models::Peer>& peers) {
  netwk::ReachableMaps maps;
  for (size_t i = 0; i < peers.size(); ++i) {
    maps.reachable[peers[i].PublicKey] = i % 2 == 0;
    maps.local[peers[i].PublicKey] = i % 3 == 0;
  }
  return maps;
}

void CheckTimes(const std::vector<models::Peer>& peers) {
  for (const models::Peer& p : peers)
    for (const util::Time* t : {&p.LastHandshake, &p.LastHandshakeHub, &p.LastConnecting, &p.LastContact})
      fuzz::Check(fuzz::SoundTime(*t), "every time derived from the answer is sound", t->RFC3339());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (fuzz::QuietLogs(), (void)TheSetting(), true);
  (void)ready;
  const Setting& s = TheSetting();
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const auto response = daemon::ParseDownloadResponse(body, s.request);
  if (!response || !response->error.empty()) return 0;
  for (const daemon::PeerEntry& entry : response->peers)
    if (entry.last_handshake)
      if (const auto t = daemon::ParseHubHandshake(*entry.last_handshake))
        fuzz::Check(fuzz::SoundTime(*t), "a handshake time the hub wrote reads as a sound time", *entry.last_handshake);

  models::Config config = s.config;
  daemon::ApplyDownloadSettings(config, *response);
  std::vector<models::Peer> servers = daemon::BuildServers(*response, s.facts.stats, s.now);
  std::vector<models::Peer> peers =
      daemon::BuildPeers(*response, s.facts.stats, config.Wireguard.Relays, config.Wireguard.Network, s.now);
  daemon::ApplyReachability(peers, Reach(peers), s.now);
  CheckTimes(servers);
  CheckTimes(peers);
  config.Wireguard.Servers = std::move(servers);
  config.Wireguard.Peers = std::move(peers);
  fuzz::CheckReloads(config);
  return 0;
}
