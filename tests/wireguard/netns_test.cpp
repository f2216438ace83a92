// The control client against a real wireguard-go in a namespace of the
// test's own, checked with Debian's independent reader `wg show dump`.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "models/models.h"
#include "support/netns.h"
#include "wireguard/go_device.h"
#include "wireguard/wireguard.h"

namespace kv::wireguard {
namespace {

using std::chrono::seconds;

// One peer line (or the device line) of `wg show <if> dump`, split on tabs.
using DumpLine = std::vector<std::string>;

struct Dump {
  DumpLine device;
  std::map<std::string, DumpLine> peers;  // by public key
};

Dump ReadDump(const testing::NetNs& ns, const std::string& ifname) {
  auto out = ns.Exec({"wg", "show", ifname, "dump"});
  EXPECT_TRUE(out.has_value()) << out.error().msg;
  Dump dump;
  if (!out) return dump;
  std::istringstream lines(out->out);
  for (std::string line; std::getline(lines, line);) {
    DumpLine fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    if (dump.device.empty()) dump.device = fields;
    else if (!fields.empty()) dump.peers[fields[0]] = fields;
  }
  return dump;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

std::vector<std::string> SplitCsv(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return Sorted(parts);
}

TEST(WireguardNetnsTest, ConfigureReadBackAndReplacePeersAgainstWgShow) {
  KV_REQUIRE_NETNS();
  testing::NetNs ns("wgctl"), far("wgfar");
  ASSERT_TRUE(ns.ok() && far.ok());
  // The peers' endpoints are addresses of the far namespace, across a veth of our own.
  ASSERT_TRUE(testing::LinkNamespaces(ns, "10.231.0.1/24", far, "10.231.0.2/24"));
  const std::string ifname = fmt::format("kvwg{}", ::getpid() % 1000000);
  GoDevice go(ns, ifname);
  ASSERT_TRUE(go.ok()) << "wireguard-go did not start: " << go.error();

  const auto self = models::GenerateKeyPair();
  const auto peer1 = models::GenerateKeyPair(), peer2 = models::GenerateKeyPair(), psk = models::GenerateKeyPair();
  const DeviceConfig full{
      .private_key = self.private_key,
      .listen_port = 51830,
      .replace_peers = true,
      .peers = {PeerConfig{.public_key = peer1.public_key,
                           .preshared_key = psk.private_key,
                           .endpoint = "10.231.0.2:51831",
                           .persistent_keepalive = seconds(25),
                           .replace_allowed_ips = true,
                           .allowed_ips = {"10.232.0.2/32", "fd00:232::2/128"}},
                PeerConfig{.public_key = peer2.public_key,
                           .endpoint = "10.231.0.2:51832",
                           .replace_allowed_ips = true,
                           .allowed_ips = {"10.232.0.3/32", "10.233.0.0/16"}}},
  };

  auto client = Client::Open();
  ASSERT_TRUE(client.has_value());
  auto configured = client->ConfigureDevice(ifname, full);
  ASSERT_TRUE(configured.has_value()) << configured.error().msg;

  // What wg, reading the device itself, sees.
  const Dump dump = ReadDump(ns, ifname);
  ASSERT_EQ(dump.device.size(), 4u);
  EXPECT_EQ(dump.device[0], self.private_key);
  EXPECT_EQ(dump.device[1], self.public_key);
  EXPECT_EQ(dump.device[2], "51830");
  ASSERT_EQ(dump.peers.size(), 2u);
  const DumpLine& p1 = dump.peers.at(peer1.public_key);
  const DumpLine& p2 = dump.peers.at(peer2.public_key);
  ASSERT_EQ(p1.size(), 8u);
  ASSERT_EQ(p2.size(), 8u);
  EXPECT_EQ(p1[1], psk.private_key);
  EXPECT_EQ(p1[2], "10.231.0.2:51831");
  EXPECT_EQ(SplitCsv(p1[3]), Sorted({"10.232.0.2/32", "fd00:232::2/128"}));
  EXPECT_EQ(p1[7], "25");
  EXPECT_EQ(p2[1], "(none)");
  EXPECT_EQ(p2[2], "10.231.0.2:51832");
  EXPECT_EQ(SplitCsv(p2[3]), Sorted({"10.232.0.3/32", "10.233.0.0/16"}));
  EXPECT_EQ(p2[7], "off");

  // And what the client reads back.
  auto dev = client->Device(ifname);
  ASSERT_TRUE(dev.has_value()) << dev.error().msg;
  EXPECT_EQ(dev->name, ifname);
  EXPECT_EQ(dev->private_key, self.private_key);
  EXPECT_EQ(dev->public_key, self.public_key);
  EXPECT_EQ(dev->listen_port, 51830);
  ASSERT_EQ(dev->peers.size(), 2u);
  for (const auto& peer : dev->peers) {
    const PeerConfig& want = peer.PublicKey == peer1.public_key ? full.peers[0] : full.peers[1];
    EXPECT_EQ(peer.PublicKey, want.public_key);
    EXPECT_EQ(peer.PresharedKey, want.preshared_key.value_or(""));
    EXPECT_EQ(peer.Endpoint, want.endpoint.value());
    EXPECT_EQ(peer.PersistentKeepaliveInterval,
              std::chrono::nanoseconds(want.persistent_keepalive.value_or(seconds(0))).count());
    EXPECT_EQ(Sorted(peer.AllowedIPs), Sorted(want.allowed_ips));
    EXPECT_TRUE(peer.LastHandshakeTime.IsZero());
  }

  auto listed = client->Devices();
  ASSERT_TRUE(listed.has_value()) << listed.error().msg;
  EXPECT_TRUE(std::ranges::any_of(*listed, [&](const Device& d) { return d.name == ifname; }));

  // The listen port alone leaves key and peers as they are.
  ASSERT_TRUE(client->ConfigureDevice(ifname, DeviceConfig{.listen_port = 51840}).has_value());
  const Dump moved = ReadDump(ns, ifname);
  ASSERT_EQ(moved.device.size(), 4u);
  EXPECT_EQ(moved.device[2], "51840");
  EXPECT_EQ(moved.device[0], self.private_key);
  EXPECT_EQ(moved.peers.size(), 2u);

  // Replacing the peer list with one peer removes the other.
  ASSERT_TRUE(client
                  ->ConfigureDevice(ifname, DeviceConfig{.private_key = self.private_key,
                                                         .replace_peers = true,
                                                         .peers = {full.peers[1]}})
                  .has_value());
  const Dump replaced = ReadDump(ns, ifname);
  ASSERT_EQ(replaced.peers.size(), 1u);
  EXPECT_TRUE(replaced.peers.contains(peer2.public_key));
  auto after = client->Device(ifname);
  ASSERT_TRUE(after.has_value()) << after.error().msg;
  ASSERT_EQ(after->peers.size(), 1u);
  EXPECT_EQ(after->peers[0].PublicKey, peer2.public_key);
}

TEST(WireguardNetnsTest, PeerCacheKeepsStatisticsOfPeersThatLeft) {
  KV_REQUIRE_NETNS();
  EXPECT_TRUE(GetWgPeersCache().empty()) << "empty before the first refresh";
  EXPECT_TRUE(GetWgPeerLastHandshake("any").IsZero());

  testing::NetNs ns("wgcache");
  ASSERT_TRUE(ns.ok());
  const std::string ifname = fmt::format("kvwc{}", ::getpid() % 1000000);
  config::SetWgInterface(ifname);
  const auto peer = models::GenerateKeyPair();
  {
    GoDevice go(ns, ifname);
    ASSERT_TRUE(go.ok()) << go.error();
    auto client = Client::Open();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->ConfigureDevice(
        ifname, DeviceConfig{.private_key = models::GenerateKeyPair().private_key,
                             .peers = {PeerConfig{.public_key = peer.public_key,
                                                  .replace_allowed_ips = true,
                                                  .allowed_ips = {"10.232.0.2/32"}}}}));
    UpdateWgPeersCache();
    const auto cached = GetWgPeersCache();
    ASSERT_EQ(cached.count(peer.public_key), 1u);
    EXPECT_EQ(cached.at(peer.public_key).AllowedIPs, std::vector<std::string>{"10.232.0.2/32"});
    EXPECT_TRUE(GetWgPeerLastHandshake(peer.public_key).IsZero()) << "never shook hands";
    EXPECT_TRUE(GetWgPeerLastHandshake(peer.public_key + " ").IsZero());
  }
  // The device is gone: the last statistics stay.
  UpdateWgPeersCache();
  EXPECT_EQ(GetWgPeersCache().count(peer.public_key), 1u);
  config::SetWgInterface("kwg0");
}

}  // namespace
}  // namespace kv::wireguard
