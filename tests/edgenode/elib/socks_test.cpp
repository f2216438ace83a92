// The SOCKS service on loopback: the SOCKS5 handshake and relay to a
// listener of the test, refusals, the client filter, and its start and stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "elib/elib.h"
#include "support/loopback_socket.h"

namespace kv::elib {
namespace {

using testing::BoundLoopback;
using testing::FreePort;
using testing::Loopback;
using testing::PortOf;
using util::UniqueFd;

UniqueFd WithReadLimit(UniqueFd fd) {
  const timeval limit{.tv_sec = 5, .tv_usec = 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// A client of the service from the given loopback address.
UniqueFd ConnectFrom(const char* source, int port) {
  UniqueFd fd = WithReadLimit(UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
  const sockaddr_in to = Loopback(port);
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << strerror(errno);
  return fd;
}

void Send(int fd, const std::string& bytes) { ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }

// Exactly n bytes, or fewer when the peer closes first.
std::string Receive(int fd, size_t n) {
  std::string got(n, '\0');
  size_t have = 0;
  while (have < n) {
    const ssize_t r = recv(fd, got.data() + have, n - have, 0);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  got.resize(have);
  return got;
}

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

std::string ConnectRequest(int port, int command = 1) {
  return Bytes({5, command, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff});
}

std::string DomainRequest(const std::string& host, int port) {
  return Bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host + Bytes({port >> 8, port & 0xff});
}

// An echo listener standing in for a device of the LAN.
class EchoDevice {
 public:
  EchoDevice() : fd_(BoundLoopback(SOCK_STREAM)) {
    listen(fd_.get(), 16);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const int c = accept(fd_.get(), nullptr, nullptr);
        if (c < 0) return;
        ++accepted;
        char buffer[4096];
        for (ssize_t n; (n = recv(c, buffer, sizeof buffer, 0)) > 0;) send(c, buffer, n, MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~EchoDevice() { shutdown(fd_.get(), SHUT_RDWR); }
  int Port() const { return PortOf(fd_.get()); }
  std::atomic<int> accepted = 0;

 private:
  UniqueFd fd_;
  std::jthread thread_;
};

struct SocksService : ::testing::Test {
  SocksService() : socks("127.0.0.1", 0, Options()) { EXPECT_TRUE(socks.Start()); }

  static SocksOptions Options() {
    SocksOptions options;
    // 127.0.0.2 stands for a client outside loopback and the mesh.
    options.loopback = {"127.0.0.1/32"};
    options.allowed_networks = [] { return std::vector<std::string>{"127.0.0.3"}; };
    return options;
  }

  UniqueFd Greeted(const char* source = "127.0.0.1") {
    UniqueFd client = ConnectFrom(source, socks.BoundPort());
    Send(client.get(), Bytes({5, 1, 0}));
    EXPECT_EQ(Receive(client.get(), 2), Bytes({5, 0}));
    return client;
  }

  SocksServerInst socks;
  EchoDevice device;
};

TEST_F(SocksService, ConnectsAndRelaysBothWays) {
  for (const char* source : {"127.0.0.1", "127.0.0.3"}) {
    UniqueFd client = Greeted(source);
    Send(client.get(), ConnectRequest(device.Port()));
    const std::string reply = Receive(client.get(), 10);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply.substr(0, 4), Bytes({5, 0, 0, 1}));
    EXPECT_EQ(reply.substr(4, 4), Bytes({127, 0, 0, 1}));  // the relay's own end towards the device
    Send(client.get(), "hello through socks");
    EXPECT_EQ(Receive(client.get(), 19), "hello through socks");
  }
  EXPECT_EQ(device.accepted, 2);
}

TEST_F(SocksService, ResolvesHostNamesAndTakesARequestSentWithTheGreeting) {
  UniqueFd client = ConnectFrom("127.0.0.1", socks.BoundPort());
  Send(client.get(), Bytes({5, 2, 2, 0}) + DomainRequest("localhost", device.Port()) + "early");
  EXPECT_EQ(Receive(client.get(), 2), Bytes({5, 0}));
  EXPECT_EQ(Receive(client.get(), 10).substr(0, 2), Bytes({5, 0}));
  EXPECT_EQ(Receive(client.get(), 5), "early");  // bytes after the request reach the device
}

TEST_F(SocksService, RefusesWhatItDoesNotServe) {
  struct Case {
    const char* name;
    std::string request;
    int reply;
  };
  const Case cases[] = {
      {"BIND", ConnectRequest(device.Port(), 2), 7},
      {"UDP ASSOCIATE", ConnectRequest(device.Port(), 3), 7},
      {"unknown address type", Bytes({5, 1, 0, 9, 1, 2, 3, 4, 0, 80}), 8},
      {"nothing listening", ConnectRequest(FreePort()), 5},
      {"unknown name", DomainRequest("no-such-host.invalid", 80), 4},
  };
  for (const Case& c : cases) {
    UniqueFd client = Greeted();
    Send(client.get(), c.request);
    const std::string reply = Receive(client.get(), 10);
    ASSERT_GE(reply.size(), 2u) << c.name;
    EXPECT_EQ(reply[1], c.reply) << c.name;
    EXPECT_EQ(Receive(client.get(), 1), "") << c.name << ": the connection is closed";
  }
  // Only user name and password offered: no acceptable method, then closed.
  UniqueFd client = ConnectFrom("127.0.0.1", socks.BoundPort());
  Send(client.get(), Bytes({5, 1, 2}));
  EXPECT_EQ(Receive(client.get(), 3), Bytes({5, 0xff}));
  EXPECT_EQ(device.accepted, 0);
}

TEST_F(SocksService, ClosesClientsOutsideTheAllowedNetworksUnread) {
  UniqueFd outsider = ConnectFrom("127.0.0.2", socks.BoundPort());
  (void)send(outsider.get(), (Bytes({5, 1, 0}) + ConnectRequest(device.Port())).data(), 13, MSG_NOSIGNAL);
  EXPECT_EQ(Receive(outsider.get(), 2), "");
  EXPECT_EQ(device.accepted, 0);
}

TEST(SocksClientAllowed, LoopbackAndTheGivenNetworksOnly) {
  const std::vector<std::string> networks = {"127.0.0.0/8", "::1/128", "100.64.0.0/10", "10.9.8.7", "bad/x"};
  for (const char* yes : {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1", "100.64.0.1", "100.127.255.255",
                          "10.9.8.7"})
    EXPECT_TRUE(SocksClientAllowed(yes, networks)) << yes;
  for (const char* no : {"100.128.0.1", "192.168.1.10", "10.9.8.6", "::2", "", "garbage"})
    EXPECT_FALSE(SocksClientAllowed(no, networks)) << no;
}

TEST(SocksServer, StartsStopsAndRestartsOnOneListener) {
  const int port = FreePort();
  SocksServerInst socks("127.0.0.1", port);
  EXPECT_FALSE(socks.IsRunning());
  EXPECT_EQ(socks.GetServer(), "127.0.0.1");
  EXPECT_EQ(socks.GetPort(), port);
  ASSERT_TRUE(socks.Start());
  ASSERT_TRUE(socks.Start());  // the second start closes the first listener
  EXPECT_TRUE(socks.IsRunning());
  EXPECT_EQ(socks.BoundPort(), port);
  EXPECT_TRUE(socks.Stop());
  EXPECT_FALSE(socks.IsRunning());
  EXPECT_EQ(BoundLoopback(SOCK_STREAM, port).get() >= 0, true) << "the port is free again";
  EXPECT_TRUE(socks.Stop());
}

TEST(SocksServer, APortTakenFailsAndLeavesItStopped) {
  UniqueFd taken = BoundLoopback(SOCK_STREAM);
  listen(taken.get(), 1);
  SocksServerInst socks("127.0.0.1", PortOf(taken.get()));
  EXPECT_FALSE(socks.Start());
  EXPECT_FALSE(socks.IsRunning());
}

TEST(SocksServer, TheProcessServiceListensOnEveryAddressAtPort1080) {
  EXPECT_EQ(GetSocksServer().GetServer(), "0.0.0.0");
  EXPECT_EQ(GetSocksServer().GetPort(), 1080);
  EXPECT_FALSE(GetSocksServer().IsRunning());
}

}  // namespace
}  // namespace kv::elib
