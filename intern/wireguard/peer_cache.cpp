// The process-wide cache of the tunnel device's peer statistics, refreshed
// once a second so that readers never wait for a control-client round trip
// of their own.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "config/config.h"
#include "logging/logging.h"
#include "wireguard/wireguard.h"

namespace kv::wireguard {
namespace {

struct PeerCache {
  std::shared_mutex mu;
  models::WgPeerMap peers;
};

PeerCache& Cache() {
  static PeerCache cache;
  return cache;
}

}  // namespace

void UpdateWgPeersCache() {
  PeerCache& cache = Cache();
  std::unique_lock lock(cache.mu);  // held across the query: readers wait one round trip at most
  // A device that hangs must not hold readers past the one-second period.
  auto client = Client::Open({.timeout = std::chrono::milliseconds(900)});
  if (!client) {
    logging::Debug("GetWGPeers:{}", client.error().msg);
    return;
  }
  auto device = client->Device(config::WgInterface());
  client->Close();
  if (!device) return;  // no tunnel: the last statistics stay
  for (const auto& peer : device->peers) cache.peers[peer.PublicKey] = peer;
}

void MaintainWgPeerCache(std::stop_token stop) {
  while (!stop.stop_requested()) {
    UpdateWgPeersCache();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
  }
}

models::WgPeerMap GetWgPeersCache() {
  std::shared_lock lock(Cache().mu);
  return Cache().peers;
}

util::Time GetWgPeerLastHandshake(const std::string& public_key) {
  std::shared_lock lock(Cache().mu);
  const auto it = Cache().peers.find(public_key);
  return it == Cache().peers.end() ? util::Time{} : it->second.LastHandshakeTime;
}

}  // namespace kv::wireguard
