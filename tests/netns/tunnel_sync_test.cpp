// The sync's programming of a live tunnel between two nodes: updates that
// change nothing leave every session as it is while a ping runs across kwg0,
// and a changed configuration reaches the very device state that replacing
// every peer gives.
#include <signal.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tunnel_nodes.h"

namespace kv::testing {
namespace {

using namespace std::chrono_literals;

// Columns of a dump line: key, preshared, endpoint, allowed ips, handshake, rx, tx, keep-alive.
constexpr size_t kHandshake = 4;

// What the configuration decides of each peer: every column but the
// handshake time and the traffic counters.
std::map<std::string, std::vector<std::string>> Settings(const Dump& dump) {
  std::map<std::string, std::vector<std::string>> settings;
  for (const auto& [key, cells] : dump.peers) {
    if (cells.size() != 8) continue;
    settings[key] = {cells[1], cells[2], cells[3], cells[7]};
  }
  return settings;
}

std::string HandshakeOf(const Dump& dump, const std::string& key) {
  const auto found = dump.peers.find(key);
  return found == dump.peers.end() || found->second.size() <= kHandshake ? "absent" : found->second[kHandshake];
}

// ping's summary: packets sent and answered; -1 when there is none.
std::pair<int, int> PingCounts(const std::string& output) {
  std::smatch m;
  static const std::regex summary(R"((\d+) packets transmitted, (\d+) received)");
  if (!std::regex_search(output, m, summary)) return {-1, -1};
  return {std::stoi(m[1].str()), std::stoi(m[2].str())};
}

class TunnelSync : public TwoNodes {
 protected:
  // Both tunnels up, with a session between a and b.
  void StartMeshed() {
    for (const TestNode* node : {&a_, &b_}) {
      auto started = Drive(*node, "start");
      ASSERT_TRUE(started.has_value()) << started.error().msg;
      ASSERT_TRUE(started->out.ends_with("tunnel Running\n")) << started->out << started->err;
    }
    ASSERT_TRUE(PingAcross(a_, "100.127.0.2"));
    // Both sides may have started a handshake at once; let them settle.
    std::this_thread::sleep_for(1s);
  }

  void Update(const TestNode& node) {
    auto done = Drive(node, "update");
    ASSERT_TRUE(done.has_value()) << done.error().msg;
    ASSERT_EQ(done->out, "ok\n") << done->err;
  }
};

TEST_F(TunnelSync, UnchangedUpdatesKeepEverySessionAndLoseNoPing) {
  ASSERT_NO_FATAL_FAILURE(StartMeshed());
  const Dump a_before = ReadDump(a_), b_before = ReadDump(b_);
  ASSERT_NE(HandshakeOf(a_before, kb_.keys.public_key), "0");
  ASSERT_NE(HandshakeOf(b_before, ka_.keys.public_key), "0");

  constexpr int kPings = 200;  // 10 s at 50 ms, longer than the updates take
  TempDir dir;
  const std::string ping_log = dir.File("ping.txt");
  const pid_t ping = a_.Spawn({"ping", "-c", std::to_string(kPings), "-i", "0.05", "-W", "1", "100.127.0.2"},
                              ping_log);
  ASSERT_GT(ping, 0);
  for (int round = 0; round < 10; ++round) {
    ASSERT_NO_FATAL_FAILURE(Update(a_));
    ASSERT_NO_FATAL_FAILURE(Update(b_));
  }
  const bool updates_within_ping = !TestNode::WaitExit(ping, 0ms).has_value();
  const auto ping_status = TestNode::WaitExit(ping, 30s);
  if (!ping_status) {
    ::kill(ping, SIGKILL);
    (void)TestNode::WaitExit(ping, 5s);
  }
  EXPECT_TRUE(updates_within_ping) << "the ping ended before the updates did";
  EXPECT_EQ(ping_status, 0);
  const auto [sent, answered] = PingCounts(ReadText(ping_log));
  EXPECT_EQ(sent, kPings) << ReadText(ping_log);
  EXPECT_EQ(answered, kPings) << ReadText(ping_log);

  const Dump a_after = ReadDump(a_), b_after = ReadDump(b_);
  EXPECT_EQ(HandshakeOf(a_after, kb_.keys.public_key), HandshakeOf(a_before, kb_.keys.public_key));
  EXPECT_EQ(HandshakeOf(b_after, ka_.keys.public_key), HandshakeOf(b_before, ka_.keys.public_key));
  EXPECT_EQ(a_after.device, a_before.device);
  EXPECT_EQ(Settings(a_after), Settings(a_before));
  EXPECT_EQ(Settings(b_after), Settings(b_before));
}

TEST_F(TunnelSync, ChangesEndAsReplacingEveryPeerWouldAndSpareTheOthers) {
  const models::KeyPair slow = models::GenerateKeyPair(), fresh = models::GenerateKeyPair();
  cfg_a_.Wireguard.Peers.push_back(PeerOf("slow", slow.public_key, "10.77.0.6:51820", "10.9.6.0/24", "25"));
  ASSERT_TRUE(WriteConfig(a_, cfg_a_));
  ASSERT_NO_FATAL_FAILURE(StartMeshed());
  const Dump before = ReadDump(a_);
  ASSERT_EQ(before.peers.size(), 4u) << "hub, b, quiet and slow";

  // b's networks change order and content; the peer without keep-alive
  // comes with "0"; quiet goes; slow moves and drops its keep-alive; fresh comes.
  models::Config changed = cfg_a_;
  auto& peers = changed.Wireguard.Peers;  // b, no-keepalive, quiet, slow
  peers[0].AllowedIPs = "10.9.0.0/24,100.127.0.2/32,10.9.2.0/24";
  peers[1].PersistentKeepalive = "0";
  peers[3].Endpoint = "10.77.0.8:51820";
  peers[3].PersistentKeepalive = "0";
  peers.erase(peers.begin() + 2);
  peers.push_back(PeerOf("fresh", fresh.public_key, "10.77.0.7:51820", "10.9.7.0/24,10.9.8.0/24", "15"));
  ASSERT_TRUE(WriteConfig(a_, changed));

  ASSERT_NO_FATAL_FAILURE(Update(a_));
  const Dump updated = ReadDump(a_);
  EXPECT_EQ(HandshakeOf(updated, kb_.keys.public_key), HandshakeOf(before, kb_.keys.public_key))
      << "b's session outlives the change of its networks";
  EXPECT_TRUE(PingAcross(a_, "100.127.0.2"));

  auto replaced_all = Drive(a_, "replace-all");
  ASSERT_TRUE(replaced_all.has_value()) << replaced_all.error().msg;
  const Dump replaced = ReadDump(a_);
  EXPECT_EQ(updated.device, replaced.device);
  EXPECT_EQ(Settings(updated), Settings(replaced));

  // And the change is the one asked for.
  const auto settings = Settings(updated);
  ASSERT_EQ(settings.size(), 5u) << "hub, b, no-keepalive, slow and fresh";
  EXPECT_EQ(settings.count(quiet_.public_key), 0u);
  EXPECT_EQ(settings.at(kb_.keys.public_key)[2], "10.9.0.0/24,100.127.0.2/32,10.9.2.0/24");
  EXPECT_EQ(settings.at(dark_.public_key)[3], "off");
  EXPECT_EQ(settings.at(slow.public_key), (std::vector<std::string>{"(none)", "10.77.0.8:51820", "10.9.6.0/24", "off"}));
  EXPECT_EQ(settings.at(fresh.public_key)[2], "10.9.7.0/24,10.9.8.0/24");
  EXPECT_EQ(settings.at(fresh.public_key)[3], "15");
}

}  // namespace
}  // namespace kv::testing
