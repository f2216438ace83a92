// Early syncs for newcomers: the known addresses of a record, the decision,
// and the hook that the identity servers call.
#include "daemon/early_sync.h"

#include <string_view>
#include <thread>

#include "logging/logging.h"

namespace kv::daemon {
namespace {

// How long a check waits for a running sync to end, and how often it looks.
constexpr std::chrono::milliseconds kSyncWaitLimit{60'000};
constexpr std::chrono::milliseconds kSyncWaitStep{100};

// "10.1.0.2:51820" → "10.1.0.2", "[fd00::2]:51820" → "fd00::2"; text
// without a port stays as it is.
std::string EndpointHost(std::string_view endpoint) {
  if (endpoint.starts_with('[')) {
    const auto close = endpoint.find(']');
    return std::string(endpoint.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  const auto colon = endpoint.find(':');
  if (colon != std::string_view::npos && endpoint.find(':', colon + 1) == std::string_view::npos)
    endpoint = endpoint.substr(0, colon);
  return std::string(endpoint);
}

void AddPeer(std::unordered_set<std::string>& known, const models::Peer& p) {
  for (const std::string& address : {p.SecureIP, p.LocalIP})
    if (!address.empty()) known.insert(address);
  for (const std::string& endpoint : {p.Endpoint, p.LocalEndpoint, p.PublicEndpoint})
    if (!endpoint.empty()) known.insert(EndpointHost(endpoint));
}

bool IsLoopback(std::string_view address) { return address.starts_with("127.") || address == "::1"; }

}  // namespace

std::unordered_set<std::string> KnownAddresses(const models::Config& cfg) {
  std::unordered_set<std::string> known;
  for (const models::Peer& p : cfg.Wireguard.Servers) AddPeer(known, p);
  for (const models::Peer& p : cfg.Wireguard.Peers) AddPeer(known, p);
  return known;
}

bool WantsEarlySync(const std::string& caller, const std::unordered_set<std::string>& known,
                    std::optional<SteadyTime> last, SteadyTime now) {
  if (caller.empty() || IsLoopback(caller) || known.contains(caller)) return false;
  return !last || now - *last >= kEarlySyncGap;
}

std::shared_ptr<EarlySync> EarlySync::Make(EarlySyncHooks hooks) {
  return std::shared_ptr<EarlySync>(new EarlySync(std::move(hooks)));
}

void EarlySync::OnCaller(const std::string& address) {
  {
    std::lock_guard lock(mu_);
    if (!WantsEarlySync(address, known_, last_, hooks_.now()) || callers_.size() >= kMaxWaitingCallers) return;
    callers_.insert(address);
    if (checking_) return;
    checking_ = true;
  }
  hooks_.run([self = shared_from_this()] { self->Check(); });
}

void EarlySync::Check() {
  for (auto waited = std::chrono::milliseconds(0); hooks_.syncing() && waited < kSyncWaitLimit; waited += kSyncWaitStep)
    std::this_thread::sleep_for(kSyncWaitStep);
  const models::Config cfg = hooks_.config();
  std::string newcomer;
  {
    std::lock_guard lock(mu_);
    known_ = KnownAddresses(cfg);
    const SteadyTime now = hooks_.now();
    for (const std::string& caller : callers_)
      if (WantsEarlySync(caller, known_, last_, now)) newcomer = caller;
    callers_.clear();
    checking_ = false;
    if (newcomer.empty()) return;
    last_ = now;
  }
  logging::Info("identity call from {}, which no peer is known by: syncing early", newcomer);
  hooks_.sync();
}

}  // namespace kv::daemon
