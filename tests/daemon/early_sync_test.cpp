// Early syncs for newcomers: which identity callers ask for one, and the
// hook's rate limit, its wait for a running sync and its view of the peers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon/early_sync.h"

namespace kv::daemon {
namespace {

using namespace std::chrono_literals;

models::Peer PeerAt(std::string secure, std::string local, std::string endpoint, std::string local_endpoint = "",
                    std::string public_endpoint = "") {
  models::Peer p;
  p.SecureIP = std::move(secure);
  p.LocalIP = std::move(local);
  p.Endpoint = std::move(endpoint);
  p.LocalEndpoint = std::move(local_endpoint);
  p.PublicEndpoint = std::move(public_endpoint);
  return p;
}

models::Config Mesh() {
  models::Config cfg;
  cfg.Wireguard.Servers = {PeerAt("100.127.255.254", "", "198.51.100.7:51820")};
  cfg.Wireguard.Peers = {PeerAt("100.127.0.2", "10.1.0.2", "10.1.0.2:51820"),
                         PeerAt("100.127.0.3", "", "", "192.168.7.3:51821", "203.0.113.9:40000"),
                         PeerAt("100.127.0.4", "", "[fd00::4]:51820")};
  return cfg;
}

TEST(EarlySync, WhichCallersAskForOne) {
  const auto known = KnownAddresses(Mesh());
  const SteadyTime now{1000s};
  struct Case {
    std::string caller;
    std::optional<SteadyTime> last;
    bool wanted;
  };
  const std::vector<Case> cases{
      {"10.1.0.9", std::nullopt, true},        // a stranger, never an early sync before
      {"10.1.0.9", now - 10s, true},           // the gap has passed
      {"10.1.0.9", now - 9s, false},           // within the gap
      {"10.1.0.9", now, false},
      {"10.1.0.2", std::nullopt, false},       // a peer's LAN address and endpoint
      {"100.127.0.3", std::nullopt, false},    // a peer's mesh address
      {"192.168.7.3", std::nullopt, false},    // a peer's LAN endpoint
      {"203.0.113.9", std::nullopt, false},    // a peer's public endpoint
      {"fd00::4", std::nullopt, false},        // an IPv6 endpoint's host
      {"198.51.100.7", std::nullopt, false},   // the hub
      {"100.127.255.254", std::nullopt, false},
      {"127.0.0.1", std::nullopt, false},      // this host
      {"127.0.0.53", std::nullopt, false},
      {"::1", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller);
    EXPECT_EQ(WantsEarlySync(c.caller, known, c.last, now), c.wanted);
  }
  EXPECT_TRUE(WantsEarlySync("10.1.0.2", KnownAddresses(models::Config{}), std::nullopt, now));
}

// The hook with a clock, a sync word and a record of the test's own, its
// work run at once.
class EarlySyncHook : public ::testing::Test {
 protected:
  std::shared_ptr<EarlySync> Make() {
    return EarlySync::Make({.config =
                                [this] {
                                  ++reads;
                                  return cfg;
                                },
                            .syncing = [this] { return syncing_for-- > 0; },
                            .sync = [this] { ++syncs; },
                            .run = [](std::function<void()> work) { work(); },
                            .now = [this] { return now; }});
  }
  SteadyTime now{1000s};
  models::Config cfg = Mesh();
  int reads = 0, syncs = 0;
  int syncing_for = 0;  // answers of "a sync runs" still to give
};

TEST_F(EarlySyncHook, SyncsOncePerGapAndNeverForPeers) {
  const auto early = Make();
  early->OnCaller("10.1.0.2");  // a peer: nothing
  EXPECT_EQ(syncs, 0);
  early->OnCaller("10.1.0.9");  // a stranger: sync
  EXPECT_EQ(syncs, 1);
  now += 5s;
  early->OnCaller("10.1.0.8");  // within the gap: nothing
  EXPECT_EQ(syncs, 1);
  const int reads_before = reads;
  for (int i = 0; i < 100; ++i) early->OnCaller("10.1.0.2");  // a known peer costs no read
  EXPECT_EQ(reads, reads_before);

  // The sync taught the record the stranger: it asks for nothing more.
  cfg.Wireguard.Peers.push_back(PeerAt("100.127.0.9", "10.1.0.9", "10.1.0.9:51820"));
  now += 5s;
  early->OnCaller("10.1.0.9");
  EXPECT_EQ(syncs, 1);
  early->OnCaller("10.1.0.8");  // another stranger, the gap over
  EXPECT_EQ(syncs, 2);
}

// A call during a sync that brings the caller (a newcomer's own first sync
// probing the peers it fetched, which answer with probes of their own) is
// looked at once that sync has ended, and asks for nothing.
TEST_F(EarlySyncHook, WaitsForTheRunningSyncBeforeDeciding) {
  const auto early = Make();
  syncing_for = 3;
  cfg.Wireguard.Peers.push_back(PeerAt("100.127.0.9", "10.1.0.9", "10.1.0.9:51820"));  // what that sync brings
  early->OnCaller("10.1.0.9");
  EXPECT_EQ(syncing_for, -1);  // asked until the sync had ended
  EXPECT_EQ(syncs, 0);
  early->OnCaller("10.1.0.8");  // the gap is still free for a real stranger
  EXPECT_EQ(syncs, 1);
}

}  // namespace
}  // namespace kv::daemon
