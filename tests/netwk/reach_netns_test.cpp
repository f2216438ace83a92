// A pass of ReachableHostMap over 1000 peers whose addresses never answer:
// inside a namespace, 10.99.0.0/16 is routed through a gateway whose
// hardware address nobody owns, so every packet is dropped on the wire and
// each connect hangs until the probe's limit. The pass must last about one
// limit and keep the process's thread count small.
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "netwk/identity_support.h"
#include "netwk/netwk.h"
#include "support/netns.h"
#include "support/silent_peers.h"

namespace kv::netwk {
namespace {

using Clock = std::chrono::steady_clock;

class SilentPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_NETNS();
    ns_ = std::make_unique<kv::testing::NetNs>("reach");
    ASSERT_TRUE(ns_->ok());
    for (const std::vector<std::string>& cmd : kv::testing::SilentSubnetCommands()) {
      auto made = ns_->Exec(cmd);
      ASSERT_TRUE(made.has_value()) << made.error().msg;
    }
  }

  std::unique_ptr<kv::testing::NetNs> ns_;
};

TEST_F(SilentPeers, AThousandTakeAboutOneLimitOnFewThreads) {
  ns_->Within([] {
    const std::vector<models::Peer> peers = kv::testing::SilentPeers(1000);
    kv::testing::ThreadPeak threads;
    const auto start = Clock::now();
    const ReachableMaps maps = ReachableHostMap(peers);
    const auto took = Clock::now() - start;

    EXPECT_EQ(maps.reachable.size(), 1000u);
    for (const auto& [key, yes] : maps.reachable) EXPECT_FALSE(yes) << key;
    for (const auto& [key, yes] : maps.local) EXPECT_FALSE(yes) << key;
    // The probes did wait for their limit (the addresses are routed, not refused)...
    EXPECT_GE(took, kProbeLimit - std::chrono::milliseconds(10));
    // ...and all at once.
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_LE(threads.peak(), 16);
  });
}

TEST_F(SilentPeers, OneAnsweringPeerAmongThemIsFound) {
  ns_->Within([] {
    // Servers started here live in the namespace too: threads inherit it.
    auto host = kv::testing::HostIDOn("127.0.0.1", 0, "guid500");
    auto node = kv::testing::NodeIDOn("127.0.0.1", 0, "02:00:00:00:05:00");
    ASSERT_GT(host.port(), 0);
    ASSERT_GT(node.port(), 0);
    std::vector<models::Peer> peers = kv::testing::SilentPeers(1000);
    peers[500].SecureIP = "127.0.0.1";  // answers on its mesh address only
    const ReachableMaps maps =
        ReachableHostMap(peers, {.host_id_port = host.port(), .node_id_port = node.port()});
    int reachable = 0, local = 0;
    for (const auto& [key, yes] : maps.reachable) reachable += yes;
    for (const auto& [key, yes] : maps.local) local += yes;
    EXPECT_EQ(reachable, 1);
    EXPECT_EQ(local, 0);
    EXPECT_TRUE(maps.reachable.at("key500"));
  });
}

}  // namespace
}  // namespace kv::netwk
