// The SOCKS service on loopback: the SOCKS5 handshake and relay to a
// listener of the test, refusals, the client and destination filters, the
// bounds on connections and time, and its start and stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
using namespace std::chrono_literals;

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

std::string ConnectRequest(int port, int command = 1, std::initializer_list<int> address = {127, 0, 0, 1}) {
  return Bytes({5, command, 0, 1}) + Bytes(address) + Bytes({port >> 8, port & 0xff});
}

std::string IPv6Request(std::initializer_list<int> address, int port) {
  return Bytes({5, 1, 0, 4}) + Bytes(address) + Bytes({port >> 8, port & 0xff});
}

std::string DomainRequest(const std::string& host, int port) {
  return Bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host + Bytes({port >> 8, port & 0xff});
}

// An echo listener standing in for a device of the LAN; each connection is
// echoed on a thread of its own until its client closes.
class EchoDevice {
 public:
  EchoDevice() : fd_(BoundLoopback(SOCK_STREAM)) {
    listen(fd_.get(), 16);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const int c = accept(fd_.get(), nullptr, nullptr);
        if (c < 0) return;
        ++accepted;
        std::thread([c] {
          char buffer[4096];
          for (ssize_t n; (n = recv(c, buffer, sizeof buffer, 0)) > 0;) send(c, buffer, n, MSG_NOSIGNAL);
          close(c);
        }).detach();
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

// Whether the service closed the connection (end of stream or reset) rather
// than leaving it open until the read limit.
bool ClosedByPeer(int fd) {
  char byte;
  const ssize_t got = recv(fd, &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// A client that was greeted; false when the service closed it instead.
bool Greets(int fd) {
  const std::string greeting = Bytes({5, 1, 0});
  return send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) == 3 && Receive(fd, 2) == Bytes({5, 0});
}

// The reply code to a request on a greeted client; -1 when none came.
int ReplyTo(int fd, const std::string& request) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  const std::string reply = Receive(fd, 10);
  return reply.size() >= 2 ? reply[1] : -1;
}

// Names looked up without the system's resolver, so no query can leave the
// machine: "localhost" is 127.0.0.1, every other name unknown.
std::vector<std::string> ResolveLocally(const std::string& host) {
  if (host == "localhost") return {"127.0.0.1"};
  return {};
}

struct SocksService : ::testing::Test {
  SocksService() : socks("127.0.0.1", 0, Options()) { EXPECT_TRUE(socks.Start()); }

  static SocksOptions Options() {
    SocksOptions options;
    // 127.0.0.2 stands for a client outside loopback and the mesh.
    options.loopback = {"127.0.0.1/32"};
    options.allowed_networks = [] { return std::vector<std::string>{"127.0.0.3"}; };
    // 127.0.0.1 stands for the LAN, 127.0.0.5 for the node's own address,
    // 127.0.0.7 for a never-reached one; 127.0.0.6 is outside the LAN.
    options.destination_networks = [] { return std::vector<std::string>{"127.0.0.1/32"}; };
    options.own_addresses = [] { return std::vector<std::string>{"127.0.0.5"}; };
    options.never_destinations = {"127.0.0.7/32"};
    options.resolve = ResolveLocally;
    return options;
  }

  UniqueFd Greeted(const char* source = "127.0.0.1") { return GreetedBy(socks, source); }

  static UniqueFd GreetedBy(const SocksServerInst& server, const char* source = "127.0.0.1") {
    UniqueFd client = ConnectFrom(source, server.BoundPort());
    EXPECT_TRUE(Greets(client.get())) << source;
    return client;
  }

  // A client from the source relayed to the device, checked by its echo.
  UniqueFd Relayed(const SocksServerInst& server, const char* source = "127.0.0.1") {
    UniqueFd client = GreetedBy(server, source);
    EXPECT_EQ(ReplyTo(client.get(), ConnectRequest(device.Port())), 0) << source;
    Send(client.get(), "ping");
    EXPECT_EQ(Receive(client.get(), 4), "ping") << source;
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

TEST_F(SocksService, RefusesDestinationsOutsideTheRulesBeforeConnecting) {
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"the node's own address", ConnectRequest(device.Port(), 1, {127, 0, 0, 5})},
      {"a never-reached address", ConnectRequest(device.Port(), 1, {127, 0, 0, 7})},
      {"outside the LAN", ConnectRequest(device.Port(), 1, {127, 0, 0, 6})},
      {"IPv4-mapped, outside the LAN", IPv6Request({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 6}, 80)},
  };
  for (const Case& c : cases) {
    UniqueFd client = Greeted();
    EXPECT_EQ(ReplyTo(client.get(), c.request), 2) << c.name;
    EXPECT_TRUE(ClosedByPeer(client.get())) << c.name;
  }
  EXPECT_EQ(device.accepted, 0);
}

// The defaults, even with loopback among the LAN networks: loopback and the
// node's own addresses (here lo's 127.0.0.1) are never reached, by address
// or by name.
TEST(SocksDestinations, LoopbackAndTheNodesOwnAddressesAreNeverReached) {
  EchoDevice device;
  SocksOptions never_loopback{.destination_networks = [] { return std::vector<std::string>{"127.0.0.0/8"}; },
                              .resolve = ResolveLocally};
  SocksOptions own_addresses_only = never_loopback;
  own_addresses_only.never_destinations.clear();
  for (const SocksOptions& options : {never_loopback, own_addresses_only}) {
    SocksServerInst socks("127.0.0.1", 0, options);
    ASSERT_TRUE(socks.Start());
    for (const std::string& request :
         {ConnectRequest(device.Port()), DomainRequest("localhost", device.Port()),
          IPv6Request({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, device.Port())}) {
      UniqueFd client = ConnectFrom("127.0.0.1", socks.BoundPort());
      ASSERT_TRUE(Greets(client.get()));
      EXPECT_EQ(ReplyTo(client.get(), request), 2) << options.never_destinations.size();
    }
  }
  EXPECT_EQ(device.accepted, 0);
}

TEST(SocksDestinationAllowed, TheLanOnlyAndNeverTheNodeLoopbackLinkLocalOrMulticast) {
  SocksDestinationRules rules{.own_addresses = {"192.168.1.1", "192.168.1.255", "10.0.0.1", "fd00::1"},
                              .lan_networks = {"192.168.1.0/24", "fd00::/64", "bad/x"}};
  struct Case {
    const char* address;
    bool in_lan_only;  // the default
    bool any_destination;
  };
  const Case cases[] = {
      {"192.168.1.20", true, true},
      {"::ffff:192.168.1.20", true, true},
      {"fd00::20", true, true},
      {"10.9.9.9", false, true},
      {"2001:db8::1", false, true},
      {"192.168.1.1", false, false},    // the node itself
      {"192.168.1.255", false, false},  // its broadcast address
      {"10.0.0.1", false, false},
      {"fd00::1", false, false},
      {"127.0.0.1", false, false},
      {"127.0.0.53", false, false},
      {"::1", false, false},
      {"::ffff:127.0.0.1", false, false},
      {"169.254.169.254", false, false},
      {"fe80::1", false, false},
      {"224.0.0.1", false, false},
      {"239.255.255.250", false, false},
      {"ff02::1", false, false},
      {"0.0.0.0", false, false},
      {"0.1.2.3", false, false},
      {"::", false, false},
      {"255.255.255.255", false, false},
      {"", false, false},
      {"localhost", false, false},
  };
  for (const Case& c : cases) {
    rules.any_destination = false;
    EXPECT_EQ(SocksDestinationAllowed(c.address, rules), c.in_lan_only) << c.address;
    rules.any_destination = true;
    EXPECT_EQ(SocksDestinationAllowed(c.address, rules), c.any_destination) << c.address << " (any destination)";
  }
  // A LAN network that covers everything does not open the refused ones.
  const SocksDestinationRules everything{.lan_networks = {"0.0.0.0/0", "::/0"}};
  for (const char* refused : {"127.0.0.1", "169.254.1.1", "224.0.0.251", "::1", "fe80::2", "ff05::1"})
    EXPECT_FALSE(SocksDestinationAllowed(refused, everything)) << refused;
}

// Handshakes and relays alike hold a place until they end; a client over
// its bound, or any client over the bound in all, is closed unread.
TEST_F(SocksService, BoundsConnectionsPerClientAndInAll) {
  SocksOptions options = Options();
  options.max_connections_per_client = 2;
  options.max_connections = 3;
  SocksServerInst bounded("127.0.0.1", 0, options);
  ASSERT_TRUE(bounded.Start());
  const int port = bounded.BoundPort();

  UniqueFd relayed = Relayed(bounded);
  UniqueFd handshake = GreetedBy(bounded);
  UniqueFd over_its_bound = ConnectFrom("127.0.0.1", port);
  EXPECT_FALSE(Greets(over_its_bound.get()));
  UniqueFd other = Relayed(bounded, "127.0.0.3");
  UniqueFd over_the_total = ConnectFrom("127.0.0.3", port);
  EXPECT_FALSE(Greets(over_the_total.get()));
  EXPECT_EQ(device.accepted, 2);

  // Places come back as the relay and the handshake end.
  const auto greeted_again = [&](const char* source) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      UniqueFd client = ConnectFrom(source, port);
      if (Greets(client.get())) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  relayed.reset();
  EXPECT_TRUE(greeted_again("127.0.0.1"));
  handshake.reset();
  EXPECT_TRUE(greeted_again("127.0.0.3"));
}

TEST_F(SocksService, EndsRelaysIdleForTheIdleTime) {
  SocksOptions options = Options();
  options.idle_timeout = 2s;
  SocksServerInst idle_bound("127.0.0.1", 0, options);
  ASSERT_TRUE(idle_bound.Start());
  UniqueFd client = Relayed(idle_bound);
  // A byte each way every 300 ms keeps it open well past the idle time.
  for (int i = 1; i <= 12; ++i) {
    std::this_thread::sleep_for(300ms);
    Send(client.get(), "x");
    ASSERT_EQ(Receive(client.get(), 1), "x") << "after " << i * 300 << " ms";
  }
  EXPECT_TRUE(ClosedByPeer(client.get())) << "still open after 5 s without a byte";
}

// The handshake's time covers the connect: a device that never answers the
// connect does not keep the client for the (longer) connect limit.
TEST_F(SocksService, TheHandshakeTimeCoversTheConnect) {
  UniqueFd full = BoundLoopback(SOCK_STREAM);
  ASSERT_EQ(listen(full.get(), 0), 0);
  const sockaddr_in address = Loopback(PortOf(full.get()));
  UniqueFd queued(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connect(queued.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Its accept queue is full now: further connects get no answer.
  SocksOptions options = Options();
  options.connect_timeout = 60s;
  options.handshake_timeout = 500ms;
  SocksServerInst hurried("127.0.0.1", 0, options);
  ASSERT_TRUE(hurried.Start());
  UniqueFd client = GreetedBy(hurried);
  EXPECT_EQ(ReplyTo(client.get(), ConnectRequest(PortOf(full.get()))), 4);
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
