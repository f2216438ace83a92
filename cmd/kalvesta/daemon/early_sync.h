// Early syncs for newcomers: a node that has just logged in probes the
// identity servers of its peers at once. A call from an address that none of
// this node's peers is known by most likely comes from such a newcomer, which
// this node only learns of at its next sync: it syncs early instead, at most
// once in kEarlySyncGap, so a new node on the LAN is reachable in seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "models/models.h"

namespace kv::daemon {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kEarlySyncGap{10};

// Every address a peer or hub server of the record is known by: its mesh and
// LAN addresses and the hosts of its endpoints.
std::unordered_set<std::string> KnownAddresses(const models::Config& cfg);

// Whether an identity call from the caller asks for an early sync: the
// caller is neither a known address nor loopback, and the last early sync
// (none: nullopt) is at least kEarlySyncGap old.
bool WantsEarlySync(const std::string& caller, const std::unordered_set<std::string>& known,
                    std::optional<SteadyTime> last, SteadyTime now);

struct EarlySyncHooks {
  std::function<models::Config()> config;  // the record as it stands
  std::function<bool()> syncing;           // a sync is running now
  std::function<void()> sync;              // has a sync run; may wait for it to start
  std::function<void(std::function<void()>)> run;  // runs the work on a task of its own
  std::function<SteadyTime()> now = std::chrono::steady_clock::now;
};

// The identity servers' caller hook. A caller outside the known addresses is
// looked at again on a task of its own, after any sync running then has
// ended: that sync may be the one that brings it (a newcomer's own first
// sync probes the peers it is fetching, and they answer the probes back).
// The peers' steady probes cost a set lookup.
class EarlySync : public std::enable_shared_from_this<EarlySync> {
 public:
  static std::shared_ptr<EarlySync> Make(EarlySyncHooks hooks);

  // Safe from any thread; returns at once.
  void OnCaller(const std::string& address);

 private:
  explicit EarlySync(EarlySyncHooks hooks) : hooks_(std::move(hooks)) {}
  void Check();

  static constexpr std::size_t kMaxWaitingCallers = 64;

  EarlySyncHooks hooks_;
  std::mutex mu_;
  std::unordered_set<std::string> known_;    // as last read from the record
  std::unordered_set<std::string> callers_;  // waiting for the check
  bool checking_ = false;
  std::optional<SteadyTime> last_;
};

}  // namespace kv::daemon
