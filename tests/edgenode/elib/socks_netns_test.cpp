// The SOCKS service on an edge node of namespaces: a mesh client browses a
// LAN host with curl through it, a client from outside the mesh is refused.
//
//   client 100.64.0.9 (mesh)  ── 100.64.0.1  edge  192.168.50.1 ── 192.168.50.20 LAN host (HTTP :8080)
//          10.77.0.9 (outside) ── 10.77.0.1
// The client namespace holds both addresses; curl's --interface picks which
// one the connection to the proxy comes from.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elib/elib.h"
#include "support/netns.h"
#include "support/scan_lan.h"

namespace kv::elib {
namespace {

using kv::testing::LinkNamespaces;
using kv::testing::NetNs;

constexpr char kPage[] = "hello from the lan\n";

// A one-page HTTP server on a socket made in the LAN namespace (a socket
// keeps its namespace whichever thread serves it).
class LanHost {
 public:
  explicit LanHost(const NetNs& lan) {
    lan.Within([this] { fd_ = kv::testing::ListenTCP(8080); });
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        ++visits;
        char request[2048];
        (void)::recv(c, request, sizeof request, 0);
        const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(sizeof kPage - 1) +
                                   "\r\nConnection: close\r\n\r\n" + kPage;
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~LanHost() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::atomic<int> visits = 0;

 private:
  int fd_ = -1;
  std::thread thread_;
};

TEST(SocksNetns, MeshClientsReachTheLanAndOutsidersAreRefused) {
  KV_REQUIRE_NETNS();
  NetNs lan("slan"), edge("sedge"), client("sclient");
  ASSERT_TRUE(edge.ok() && lan.ok() && client.ok());
  ASSERT_TRUE(LinkNamespaces(lan, "192.168.50.20/24", edge, "192.168.50.1/24"));
  ASSERT_TRUE(LinkNamespaces(edge, "100.64.0.1/24", client, "100.64.0.9/24"));
  const std::string edge_end = "va" + edge.name().substr(edge.name().size() - 6);
  const std::string client_end = "vb" + client.name().substr(client.name().size() - 6);
  ASSERT_TRUE(edge.Exec({"ip", "addr", "add", "10.77.0.1/24", "dev", edge_end}));
  ASSERT_TRUE(client.Exec({"ip", "addr", "add", "10.77.0.9/24", "dev", client_end}));
  LanHost host(lan);
  ASSERT_TRUE(host.ok());

  SocksServerInst socks("0.0.0.0", 1080,
                        SocksOptions{.allowed_networks = [] { return std::vector<std::string>{"100.64.0.0/10"}; },
                                     .destination_networks = [] {
                                       return std::vector<std::string>{"192.168.50.0/24"};
                                     }});
  // The relays' event thread starts at the first use, here, inside the edge
  // namespace: it and the sockets it opens towards the LAN live there.
  edge.Within([&] { ASSERT_TRUE(socks.Start()); });

  const auto curl = [&](const std::string& source, const std::string& proxy) {
    return client.Exec(
        {"curl", "-sS", "--max-time", "5", "--interface", source, "--socks5", proxy, "http://192.168.50.20:8080/"});
  };
  const auto page = curl("100.64.0.9", "100.64.0.1:1080");
  ASSERT_TRUE(page) << page.error().msg;
  EXPECT_EQ(page->out, kPage);
  EXPECT_EQ(host.visits, 1);

  const auto refused = curl("10.77.0.9", "10.77.0.1:1080");
  ASSERT_FALSE(refused);
  // Closed by the proxy, not lost on the way: curl sees the close, or a reset
  // when its greeting was still unread as the proxy closed.
  EXPECT_THAT(refused.error().msg, ::testing::ContainsRegex("connection to proxy closed|Connection reset by peer"));
  EXPECT_EQ(host.visits, 1) << "nothing of the outsider reached the LAN";
  EXPECT_TRUE(socks.Stop());
}

}  // namespace
}  // namespace kv::elib
