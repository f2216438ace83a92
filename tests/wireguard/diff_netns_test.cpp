// The difference against a real wireguard-go: two devices are taken through
// the same random sequence of wanted states, one by replacing all its peers
// each time, the other by the difference from what it holds; both must read
// back alike after every step, and the second difference must be empty.
#include <unistd.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/models.h"
#include "support/netns.h"
#include "wireguard/go_device.h"
#include "wireguard/wireguard.h"

namespace kv::wireguard {
namespace {

using std::chrono::seconds;

// What a request decides of a device: its key and its peers by public key
// (the device lists them in no fixed order), without handshakes and counters.
struct Settled {
  std::string private_key;
  std::map<std::string, std::tuple<std::string, std::string, int64_t, std::vector<std::string>>> peers;
  bool operator==(const Settled&) const = default;
};

Settled SettledOf(const Device& device) {
  Settled settled{.private_key = device.private_key};
  for (const auto& p : device.peers)
    settled.peers[p.PublicKey] = {p.PresharedKey, p.Endpoint, p.PersistentKeepaliveInterval, p.AllowedIPs};
  return settled;
}

std::string Describe(const Settled& s) {
  std::string text = fmt::format("private {}\n", s.private_key);
  for (const auto& [key, fields] : s.peers) {
    const auto& [psk, endpoint, keepalive, ips] = fields;
    text += fmt::format("  {} psk={} endpoint={} keepalive={} ips={}\n", key, psk, endpoint, keepalive,
                        fmt::join(ips, ","));
  }
  return text;
}

// Random wanted states over a small pool of keys and networks, so that
// peers come and go, networks overlap between peers and repeat within one,
// keys change, and a peer sometimes carries the node's own key.
class WantedStates {
 public:
  WantedStates() {
    for (int i = 0; i < 2; ++i) nodes_.push_back(models::GenerateKeyPair());
    for (int i = 0; i < 8; ++i) keys_.push_back(models::GenerateKeyPair().public_key);
    for (const auto& node : nodes_) keys_.push_back(node.public_key);
  }

  DeviceConfig Next() {
    DeviceConfig wanted{.private_key = nodes_[Pick(10) == 0 ? 1 : 0].private_key, .replace_peers = true};
    std::vector<std::string> keys = keys_;
    std::ranges::shuffle(keys, random_);
    keys.resize(Pick(keys.size() + 1));
    if (!keys.empty() && Pick(5) == 0) keys.push_back(keys.front());  // one peer named twice
    for (const auto& key : keys) wanted.peers.push_back(Peer(key));
    return wanted;
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  PeerConfig Peer(const std::string& key) {
    static const std::string kEndpoints[] = {"10.231.0.2:51831", "10.231.0.3:51832", "[fd00:231::2]:51833"};
    static const std::string kNetworks[] = {"10.232.0.2/32", "10.232.0.3/32", "10.233.0.0/16", "10.233.7.9/16",
                                            "10.234.0.0/24", "fd00:232::/64", "fd00:232::5/128", "0.0.0.0/0"};
    static const std::optional<seconds> kKeepalives[] = {std::nullopt, seconds(0), seconds(15), seconds(25)};
    PeerConfig peer{.public_key = key, .replace_allowed_ips = true};
    if (Pick(8) != 0) peer.endpoint = kEndpoints[Pick(std::size(kEndpoints))];
    if (Pick(6) == 0) peer.preshared_key = models::GenerateKeyPair().private_key;
    peer.persistent_keepalive = kKeepalives[Pick(std::size(kKeepalives))];
    for (size_t n = Pick(4); n > 0; --n) peer.allowed_ips.push_back(kNetworks[Pick(std::size(kNetworks))]);
    return peer;
  }

  std::vector<models::KeyPair> nodes_;
  std::vector<std::string> keys_;
  std::mt19937 random_{20240813};
};

TEST(DiffNetnsTest, DifferenceEndsWhereReplacingAllPeersEnds) {
  KV_REQUIRE_NETNS();
  testing::NetNs ns("wgdiff");
  ASSERT_TRUE(ns.ok());
  const std::string replaced_name = fmt::format("kvrp{}", ::getpid() % 1000000);
  const std::string diffed_name = fmt::format("kvdf{}", ::getpid() % 1000000);
  GoDevice replaced(ns, replaced_name), diffed(ns, diffed_name);
  ASSERT_TRUE(replaced.ok() && diffed.ok()) << replaced.error() << diffed.error();
  auto client = Client::Open();
  ASSERT_TRUE(client.has_value());

  WantedStates states;
  for (int round = 0; round < 60; ++round) {
    const DeviceConfig wanted = states.Next();
    ASSERT_TRUE(client->ConfigureDevice(replaced_name, wanted).has_value()) << round;
    ASSERT_TRUE(ProgramDevice(*client, diffed_name, wanted).has_value()) << round;
    auto want = client->Device(replaced_name), got = client->Device(diffed_name);
    ASSERT_TRUE(want.has_value() && got.has_value()) << round;
    ASSERT_EQ(SettledOf(*got), SettledOf(*want))
        << "round " << round << "\ndifference:\n" << Describe(SettledOf(*got)) << "replace-all:\n"
        << Describe(SettledOf(*want));
    EXPECT_EQ(DiffDeviceConfig(wanted, *got), DeviceConfig{}) << "round " << round << ": not settled";
  }
}

}  // namespace
}  // namespace kv::wireguard
