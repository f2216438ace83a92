// Whether peers answer as themselves, against identity servers on loopback
// addresses: 127.0.0.2 and .3 answer as the peer, .5 as another node, .4
// refuses everything.
#include <sys/resource.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netwk/identity_support.h"
#include "netwk/netwk.h"

namespace kv::netwk {
namespace {

using kv::testing::IdentityServer;

constexpr char kPeerGUID[] = "5d3c0b7e-peer";
constexpr char kPeerMACs[] = "02:00:00:00:00:01,02:00:00:00:00:02";

models::Peer PeerAt(std::string key, std::string local_ip, std::string secure_ip, std::string guid = kPeerGUID,
                    std::string macs = kPeerMACs) {
  models::Peer peer;
  peer.PublicKey = std::move(key);
  peer.LocalIP = std::move(local_ip);
  peer.SecureIP = std::move(secure_ip);
  peer.GUID = std::move(guid);
  peer.MACs = std::move(macs);
  return peer;
}

// Both identity servers on .2 and .3 (as the peer) and on .5 (as another
// node), all on the same two ports.
class Reach : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    servers_ = new std::vector<IdentityServer>;
    servers_->push_back(kv::testing::HostIDOn("127.0.0.2", 0, kPeerGUID));
    servers_->push_back(kv::testing::NodeIDOn("127.0.0.2", 0, kPeerMACs));
    options_.host_id_port = servers_->at(0).port();
    options_.node_id_port = servers_->at(1).port();
    for (const char* address : {"127.0.0.3", "127.0.0.5"}) {
      const bool peer = std::string(address) == "127.0.0.3";
      servers_->push_back(kv::testing::HostIDOn(address, options_.host_id_port, peer ? kPeerGUID : "other-guid"));
      servers_->push_back(kv::testing::NodeIDOn(address, options_.node_id_port, peer ? kPeerMACs : "02:aa"));
    }
  }
  static void TearDownTestSuite() { delete servers_; }
  void SetUp() override {
    for (const IdentityServer& s : *servers_) ASSERT_GT(s.port(), 0) << "an identity server did not start";
  }

  static std::vector<IdentityServer>* servers_;
  static ProbeOptions options_;
};
std::vector<IdentityServer>* Reach::servers_ = nullptr;
ProbeOptions Reach::options_;

struct Case {
  std::string name;
  models::Peer peer;
  Reachability want;
};

std::vector<Case> Cases() {
  return {
      {"no LAN address", PeerAt("k1", "", "127.0.0.3"), {false, false}},
      {"no mesh address", PeerAt("k2", "127.0.0.2", ""), {false, false}},
      {"LAN answers as the peer", PeerAt("k3", "127.0.0.2", "127.0.0.4"), {true, true}},
      {"only the mesh answers", PeerAt("k4", "127.0.0.4", "127.0.0.3"), {true, false}},
      {"LAN knows the MACs only", PeerAt("k5", "127.0.0.2", "127.0.0.4", "stale-guid"), {true, true}},
      {"LAN knows the GUID only", PeerAt("k6", "127.0.0.2", "127.0.0.4", kPeerGUID, "stale"), {true, true}},
      {"mesh knows the MACs only", PeerAt("k7", "127.0.0.4", "127.0.0.3", "stale-guid"), {true, false}},
      {"another node answers", PeerAt("k8", "127.0.0.5", "127.0.0.5"), {false, false}},
      {"empty GUID and MACs, nobody answers", PeerAt("k9", "127.0.0.4", "127.0.0.4", "", ""), {false, false}},
      {"wrong GUID and MACs", PeerAt("k10", "127.0.0.2", "127.0.0.3", "x", "y"), {false, false}},
  };
}

TEST_F(Reach, IsHostReachableFollowsTheRules) {
  for (const Case& c : Cases()) EXPECT_EQ(IsHostReachable(c.peer, options_), c.want) << c.name;
}

TEST_F(Reach, ReachableHostMapAgreesPeerByPeerInOnePass) {
  std::vector<models::Peer> peers;
  for (const Case& c : Cases()) peers.push_back(c.peer);
  for (std::size_t window : {0, 1, 3}) {  // all at once, and a few sockets at a time
    ProbeOptions options = options_;
    options.max_in_flight = window;
    const ReachableMaps maps = ReachableHostMap(peers, options);
    EXPECT_EQ(maps.reachable.size(), peers.size());
    for (const Case& c : Cases()) {
      EXPECT_EQ(maps.reachable.at(c.peer.PublicKey), c.want.reachable) << c.name << " window " << window;
      EXPECT_EQ(maps.local.at(c.peer.PublicKey), c.want.local) << c.name << " window " << window;
    }
  }
}

TEST_F(Reach, ReachableHostMapEdges) {
  const ReachableMaps none = ReachableHostMap({}, options_);
  EXPECT_TRUE(none.reachable.empty());
  EXPECT_TRUE(none.local.empty());

  // Peers sharing a key: the later one counts, either way round.
  const models::Peer up = PeerAt("same", "127.0.0.2", "127.0.0.3");
  const models::Peer down = PeerAt("same", "127.0.0.4", "127.0.0.4");
  EXPECT_FALSE(ReachableHostMap({up, down}, options_).reachable.at("same"));
  EXPECT_TRUE(ReachableHostMap({down, up}, options_).local.at("same"));
}

// Far fewer descriptors than the pass wants: every probe still gets its turn.
// Runs in a child process so the lowered limit stays there; the servers keep
// answering from this one.
TEST_F(Reach, ShortOfDescriptorsNoProbeFails) {
  std::vector<models::Peer> peers;
  for (int i = 0; i < 60; ++i) peers.push_back(PeerAt("k" + std::to_string(i), "127.0.0.2", "127.0.0.3"));
  for (std::size_t window : {0, 500}) {  // the engine's own budget, and one far beyond the limit
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::size_t open = 0;
      if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(dir)) open += e->d_name[0] != '.';
        ::closedir(dir);
      }
      const rlimit tight{open + 6, open + 6};
      if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) ::_exit(2);
      ProbeOptions options = options_;
      options.max_in_flight = window;
      const ReachableMaps maps = ReachableHostMap(peers, options);
      int local = 0;
      for (const auto& [key, yes] : maps.local) local += yes;
      ::_exit(local == static_cast<int>(peers.size()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "window " << window << ": some probes failed";
  }
}

}  // namespace
}  // namespace kv::netwk
