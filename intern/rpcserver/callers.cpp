// Per-caller and overall bounds of a server's connections and request bytes.
#include "rpcserver/callers.h"

#include <fmt/format.h>

namespace kv::rpcserver {

std::string CallerKey(const CallContext& caller) {
  if (caller.known) return caller.uid == 0 ? std::string() : fmt::format("uid:{}", caller.uid);
  // Callers whose address cannot be told share one key and one bound.
  return "ip:" + caller.address;
}

std::shared_ptr<CallerShare> CallerLimits::Admit(const std::string& key) {
  std::lock_guard lock(mu_);
  if (connections_ >= limits_.connections) return nullptr;
  auto& share = shares_[key];
  if (!share) share = std::make_shared<CallerShare>(CallerShare{.key = key});
  if (share->connections >= limits_.connections_per_caller) return nullptr;
  ++share->connections;
  ++connections_;
  return share;
}

void CallerLimits::Leave(CallerShare& share, std::size_t held) {
  std::lock_guard lock(mu_);
  share.bytes -= held;
  bytes_ -= held;
  --connections_;
  if (--share.connections == 0) shares_.erase(share.key);
}

bool CallerLimits::Charge(CallerShare& share, std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (share.bytes + bytes > limits_.bytes_per_caller || bytes_ + bytes > limits_.bytes) return false;
  share.bytes += bytes;
  bytes_ += bytes;
  return true;
}

void CallerLimits::Release(CallerShare& share, std::size_t bytes) {
  std::lock_guard lock(mu_);
  share.bytes -= bytes;
  bytes_ -= bytes;
}

}  // namespace kv::rpcserver
