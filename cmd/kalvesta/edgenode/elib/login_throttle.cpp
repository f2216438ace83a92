// Growing waits after failed logins, per client address and per user name.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include "elib/elib.h"

namespace kv::elib {
namespace {

using Clock = std::chrono::steady_clock;

// Keys are bounded, so a long user name cannot make a count large.
constexpr size_t kKeyLimit = 128;

// One host holds a whole IPv6 /64, and would otherwise get a fresh count
// for every address it takes.
std::string ClientKey(std::string_view client) {
  const std::string text(client.substr(0, kKeyLimit));
  in6_addr address{};
  if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) return "client " + text;
  std::memset(address.s6_addr + 8, 0, 8);
  char network[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &address, network, sizeof network);
  return std::string("client ") + network + "/64";
}

std::string UserKey(std::string_view user) { return "user " + std::string(user.substr(0, kKeyLimit)); }

// The wait before the next try after this many failures in a row.
Clock::duration WaitAfter(const LoginThrottlePolicy& policy, int failures) {
  if (failures >= policy.lockout_failures) return policy.lockout;
  if (failures <= policy.free_failures) return Clock::duration::zero();
  const int doublings = std::min(failures - policy.free_failures - 1, 30);
  return std::min<Clock::duration>(policy.first_delay * (int64_t{1} << doublings), policy.max_delay);
}

}  // namespace

// The counts, least recently raised first, so that both forgetting and
// dropping for room take from the front.
struct LoginThrottle::Table {
  struct Count {
    std::string key;
    int failures = 0;
    Clock::time_point last;
  };

  const Count* Find(const std::string& key) const {
    const auto found = index.find(key);
    return found == index.end() ? nullptr : &*found->second;
  }

  void Raise(const std::string& key, Clock::time_point now, size_t max_entries) {
    if (const auto found = index.find(key); found != index.end()) {
      ++found->second->failures;
      found->second->last = now;
      order.splice(order.end(), order, found->second);
      return;
    }
    while (!order.empty() && order.size() >= max_entries) Remove(order.front().key);
    order.push_back({key, 1, now});
    index.emplace(key, std::prev(order.end()));
  }

  void ForgetRaisedBefore(Clock::time_point cutoff) {
    while (!order.empty() && order.front().last < cutoff) Remove(order.front().key);
  }

  void Remove(const std::string& key) {
    const auto found = index.find(key);
    if (found == index.end()) return;
    order.erase(found->second);
    index.erase(found);
  }

  mutable std::mutex mu;
  std::list<Count> order;
  std::unordered_map<std::string, std::list<Count>::iterator> index;
};

LoginThrottle::LoginThrottle(LoginThrottlePolicy policy, ThrottleClock clock)
    : policy_(policy), clock_(std::move(clock)), table_(std::make_unique<Table>()) {}

LoginThrottle::~LoginThrottle() = default;

LoginAdmission LoginThrottle::Admit(std::string_view client, std::string_view user) {
  const std::array keys{ClientKey(client), UserKey(user)};
  std::lock_guard lock(table_->mu);
  const Clock::time_point now = clock_();
  table_->ForgetRaisedBefore(now - policy_.forget_after);
  LoginAdmission refusal;
  for (const std::string& key : keys) {
    const Table::Count* count = table_->Find(key);
    if (count == nullptr) continue;
    const auto wait = std::chrono::ceil<std::chrono::seconds>(count->last + WaitAfter(policy_, count->failures) - now);
    if (wait <= refusal.wait) continue;
    refusal.wait = wait;
    refusal.locked = count->failures >= policy_.lockout_failures;
  }
  if (refusal.wait > std::chrono::seconds::zero()) return refusal;
  for (const std::string& key : keys) table_->Raise(key, now, policy_.max_entries);
  return {.admitted = true};
}

void LoginThrottle::Succeeded(std::string_view client, std::string_view user) {
  std::lock_guard lock(table_->mu);
  table_->Remove(ClientKey(client));
  table_->Remove(UserKey(user));
}

std::size_t LoginThrottle::Size() const {
  std::lock_guard lock(table_->mu);
  return table_->order.size();
}

LoginThrottle& GetLoginThrottle() {
  static LoginThrottle throttle;
  return throttle;
}

}  // namespace kv::elib
