// What the callers other than root may hold of a server: connections and
// bytes of requests not yet answered, per caller and in all. Internal to the
// module; not part of its face.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rpcserver/rpcserver.h"

namespace kv::rpcserver {

// One caller: a local user (by user ID) or a network address.
struct CallerShare {
  std::string key;
  std::size_t connections = 0;
  std::size_t bytes = 0;
};

// The key that groups a connection's caller with its other connections:
// "uid:N" on a Unix socket, "ip:ADDRESS" on TCP; empty for root, whom no
// limit applies to, so no local user can lock the administrator out.
std::string CallerKey(const CallContext& caller);

class CallerLimits {
 public:
  struct Limits {
    std::size_t connections_per_caller;
    std::size_t connections;
    std::size_t bytes_per_caller;
    std::size_t bytes;
  };
  explicit CallerLimits(Limits limits) : limits_(limits) {}

  // A share for one more connection of the caller; nullptr when the caller,
  // or all callers together, hold as many as they may.
  std::shared_ptr<CallerShare> Admit(const std::string& key);
  // The connection is gone, and with it the bytes it still held.
  void Leave(CallerShare& share, std::size_t held);
  // Counts bytes received; false (and nothing counted) when they would take
  // the caller or all callers past their bound.
  bool Charge(CallerShare& share, std::size_t bytes);
  // Bytes answered or dropped.
  void Release(CallerShare& share, std::size_t bytes);

 private:
  const Limits limits_;
  std::mutex mu_;  // guards everything below and every share's counts
  std::map<std::string, std::shared_ptr<CallerShare>> shares_;
  std::size_t connections_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace kv::rpcserver
