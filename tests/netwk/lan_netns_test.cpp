// A LAN neighbour that means harm, in a namespace of its own joined by a veth
// to the agent's: it answers the reachability probe with a chunk size near
// 2^64, and it opens hundreds of idle connections to the host identity port.
// The agent's namespace is 10.98.0.1; the neighbour is 10.98.0.2 and, as a
// second host on the same link, 10.98.0.3.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "netwk/identity_support.h"
#include "netwk/netwk.h"
#include "netwk/scripted_http.h"
#include "support/netns.h"

namespace kv::netwk {
namespace {

using Clock = std::chrono::steady_clock;
using kv::testing::ScriptedHttp;

constexpr char kHost[] = "10.98.0.1";
constexpr char kNeighbour[] = "10.98.0.2";
constexpr char kOtherHost[] = "10.98.0.3";

// The neighbour's veth end: the only veth in its namespace.
std::string VethIn(const kv::testing::NetNs& ns) {
  auto links = ns.Exec({"ip", "-o", "link", "show", "type", "veth"});
  if (!links) return "";
  const std::string& out = links->out;  // "5: vbXXXXXX@if4: <BROADCAST,..."
  const auto start = out.find(": ");
  const auto end = out.find('@', start);
  return start == std::string::npos || end == std::string::npos ? "" : out.substr(start + 2, end - start - 2);
}

class LanNeighbour : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_NETNS();
    host_ = std::make_unique<kv::testing::NetNs>("lanhst");
    neighbour_ = std::make_unique<kv::testing::NetNs>("lannbr");
    ASSERT_TRUE(host_->ok() && neighbour_->ok());
    ASSERT_TRUE(kv::testing::LinkNamespaces(*host_, fmt::format("{}/24", kHost), *neighbour_,
                                            fmt::format("{}/24", kNeighbour)));
    const std::string veth = VethIn(*neighbour_);
    ASSERT_FALSE(veth.empty());
    // The second address; connections that bind no source leave from it.
    for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", fmt::format("{}/24", kOtherHost), "dev", veth},
             {"ip", "route", "add", fmt::format("{}/32", kHost), "dev", veth, "src", kOtherHost},
         }) {
      auto made = neighbour_->Exec(cmd);
      ASSERT_TRUE(made.has_value()) << made.error().msg;
    }
  }

  std::unique_ptr<kv::testing::NetNs> host_, neighbour_;
};

models::Peer PeerAt(const std::string& key, const std::string& address, const std::string& guid) {
  models::Peer peer;
  peer.PublicKey = key;
  peer.LocalIP = address;
  peer.SecureIP = address;
  peer.GUID = guid;
  peer.MACs = "02:00:00:00:98:02";
  return peer;
}

// The neighbour answers every probe on its TCP 51820 with that hostile
// answer and holds the connection open; a well-behaved host identity server
// answers on the second address. The real probes run in the agent's
// namespace and the process lives on, with the hostile peer unreachable.
TEST_F(LanNeighbour, HostileChunkSizeLeavesThePeerUnreachableAndTheAgentAlive) {
  std::unique_ptr<ScriptedHttp> hostile;
  std::optional<kv::testing::IdentityServer> honest;
  neighbour_->Within([&] {
    hostile = std::make_unique<ScriptedHttp>(
        ScriptedHttp::Script{
            .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffe\r\nx",
            .hold_open = true},
        kNeighbour, kHostIDPort);
    honest.emplace(kv::testing::HostIDOn(kOtherHost, kHostIDPort, "guid-honest"));
  });
  ASSERT_EQ(hostile->port(), kHostIDPort);
  ASSERT_EQ(honest->port(), kHostIDPort);

  const models::Peer bad = PeerAt("bad", kNeighbour, "guid-bad");
  const models::Peer good = PeerAt("good", kOtherHost, "guid-honest");
  host_->Within([&] {
    const auto start = Clock::now();
    auto identity = IdentifyRemoteHost(kNeighbour);
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().msg, "reading response body: answer longer than 65536 bytes");
    EXPECT_LT(Clock::now() - start, kProbeLimit);  // refused on sight, not at the limit

    EXPECT_EQ(IsHostReachable(bad), (Reachability{false, false}));
    EXPECT_EQ(IsHostReachable(good), (Reachability{true, true}));
    const ReachableMaps maps = ReachableHostMap({bad, good});
    EXPECT_FALSE(maps.reachable.at("bad"));
    EXPECT_FALSE(maps.local.at("bad"));
    EXPECT_TRUE(maps.reachable.at("good"));
    EXPECT_TRUE(maps.local.at("good"));
  });
  // The hostile answer was really asked for and read.
  EXPECT_TRUE(hostile->LastRequest().starts_with("GET / HTTP/1.1\r\n")) << hostile->LastRequest();
}

// The neighbour opens 300 idle connections to the agent's host identity
// server; a probe from the other host on the link is still answered within
// the probe limit, every time.
TEST_F(LanNeighbour, IdleConnectionsOfOneHostDoNotDelayAnothersProbe) {
  std::optional<kv::testing::IdentityServer> server;
  host_->Within([&] { server.emplace(kv::testing::HostIDOn("0.0.0.0", kHostIDPort, "guid-host")); });
  ASSERT_EQ(server->port(), kHostIDPort);

  std::vector<int> idle;
  int answered = 0;
  std::vector<std::string> failures;
  neighbour_->Within([&] {
    for (int i = 0; i < 300; ++i) {
      const int fd = kv::testing::ConnectFrom(kNeighbour, kHost, kHostIDPort);
      ASSERT_GE(fd, 0) << "connection " << i;
      idle.push_back(fd);
    }
    // The probes leave from the other address.
    const int check = kv::testing::ConnectTo(kHost, kHostIDPort);
    ASSERT_GE(check, 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(check, reinterpret_cast<sockaddr*>(&local), &len), 0);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    ASSERT_EQ(std::string(text), kOtherHost);
    ::close(check);

    for (int i = 0; i < 10; ++i) {
      auto got = IdentifyRemoteHost(kHost);  // the default options: TCP 51820, 250 ms
      if (got && *got == "guid-host") ++answered;
      else failures.push_back(got ? *got : got.error().msg);
    }
  });
  EXPECT_EQ(answered, 10) << fmt::format("{}", fmt::join(failures, "; "));
  // The flood's excess was closed at once rather than left in the backlog.
  EXPECT_GE(kv::testing::CountClosedByServer(idle, idle.size() - 8, std::chrono::seconds(1)), idle.size() - 8);
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace kv::netwk
