// The relays of proxied forwards on loopback, with the test's own listeners
// standing in for the devices behind the edge node.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elib/elib.h"
#include "support/loopback_socket.h"

namespace kv::elib {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::BoundLoopback;
using testing::FreePort;
using testing::Loopback;
using testing::PortOf;
using util::UniqueFd;

constexpr auto kWait = 5s;  // longest any step may take before the test fails

// Reads on the socket give up after kWait, so a relay that hangs fails the
// test instead of blocking it.
UniqueFd WithReadLimit(UniqueFd fd) {
  const timeval limit{.tv_sec = std::chrono::seconds(kWait).count(), .tv_usec = 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

UniqueFd Bound(int type, int backlog = SOMAXCONN) {
  UniqueFd fd = WithReadLimit(BoundLoopback(type));
  EXPECT_GE(fd.get(), 0) << strerror(errno);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(listen(fd.get(), backlog), 0);
  }
  return fd;
}

std::string At(int port) { return fmt::format("127.0.0.1:{}", port); }

// A connected client, or the errno of the failed connect.
std::expected<UniqueFd, int> Connect(int port) {
  UniqueFd fd = WithReadLimit(UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  const sockaddr_in addr = Loopback(port);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno);
  return fd;
}

UniqueFd Accept(int listening) {
  pollfd ready{.fd = listening, .events = POLLIN, .revents = 0};
  if (poll(&ready, 1, std::chrono::milliseconds(kWait).count()) != 1) return UniqueFd();
  return WithReadLimit(UniqueFd(accept4(listening, nullptr, nullptr, SOCK_CLOEXEC)));
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << strerror(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// What the peer sends until it closes; nullopt when it goes quiet for kWait.
std::optional<std::string> ReadToEnd(int fd) {
  std::string all;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return all;
    if (n < 0) return errno == ECONNRESET ? std::optional(all) : std::nullopt;
    all.append(buffer, static_cast<size_t>(n));
  }
}

std::string ReadExactly(int fd, size_t size) {
  std::string data(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t n = recv(fd, data.data() + got, size - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7) % 26);
  return data;
}

struct Datagram {
  std::string data;
  int port = 0;  // the sender's
};

std::optional<Datagram> Receive(int fd) {
  char buffer[65536];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (n < 0) return std::nullopt;
  return Datagram{std::string(buffer, static_cast<size_t>(n)), ntohs(from.sin_port)};
}

void SendTo(int fd, int port, std::string_view data) {
  const sockaddr_in addr = Loopback(port);
  ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr),
            static_cast<ssize_t>(data.size()));
}

size_t ThreadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A device that echoes every connection back until the client closes, one
// thread per connection on the test's side.
class EchoDevice {
 public:
  EchoDevice() : listening_(Bound(SOCK_STREAM)) {
    acceptor_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        UniqueFd client = Accept(listening_.get());
        if (client.get() < 0) continue;
        sessions_.emplace_back([fd = std::move(client)] {
          char buffer[4096];
          ssize_t n;
          while ((n = recv(fd.get(), buffer, sizeof buffer, 0)) > 0) SendAll(fd.get(), std::string_view(buffer, n));
        });
      }
    });
  }
  ~EchoDevice() { shutdown(listening_.get(), SHUT_RDWR); }
  int Port() const { return PortOf(listening_.get()); }

 private:
  UniqueFd listening_;
  std::vector<std::jthread> sessions_;
  std::jthread acceptor_;  // last: ends first
};

std::string Echo(int fd, const std::string& text) {
  SendAll(fd, text);
  return ReadExactly(fd, text.size());
}

class ProxyTest : public ::testing::Test {
 protected:
  void TearDown() override { StopAllProxies(); }
};

// ---------------------------------------------------------------- the table

TEST_F(ProxyTest, TcpAndUdpOnOnePortAreTwoRelays) {
  EchoDevice tcp_device;
  UniqueFd udp_device = Bound(SOCK_DGRAM);
  const int port = FreePort();
  ASSERT_TRUE(EnableProxy(At(port), At(tcp_device.Port()), "tcp"));
  ASSERT_TRUE(EnableProxy(At(port), At(PortOf(udp_device.get())), "udp"));

  EXPECT_THAT(ProxyKeys(), ::testing::ElementsAre(At(port) + ",tcp", At(port) + ",udp"));
  auto client = Connect(port);
  ASSERT_TRUE(client);
  EXPECT_EQ(Echo(client->get(), "over tcp"), "over tcp");
  UniqueFd udp_client = Bound(SOCK_DGRAM);
  SendTo(udp_client.get(), port, "over udp");
  const auto got = Receive(udp_device.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "over udp");
}

TEST_F(ProxyTest, SecondEnableReplacesTheFirst) {
  UniqueFd first = Bound(SOCK_STREAM);
  EchoDevice second;
  const int port = FreePort();
  ASSERT_TRUE(EnableProxy(At(port), At(PortOf(first.get())), "tcp"));
  ASSERT_TRUE(EnableProxy(At(port), At(second.Port()), "tcp"));

  for (int i = 0; i < 3; ++i) {
    auto client = Connect(port);
    ASSERT_TRUE(client);
    EXPECT_EQ(Echo(client->get(), "which device?"), "which device?");
  }
  pollfd pending{.fd = first.get(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(poll(&pending, 1, 0), 0) << "the first device still got a connection";
  EXPECT_THAT(ProxyKeys(), ::testing::ElementsAre(At(port) + ",tcp"));
  EXPECT_EQ(FindProxy(At(port) + ",tcp")->Target(), At(second.Port()));
}

TEST_F(ProxyTest, TakenPortStartsNothing) {
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const std::string protocol = type == SOCK_STREAM ? "tcp" : "udp";
    UniqueFd taken = Bound(type);
    const int port = PortOf(taken.get());
    const auto started = EnableProxy(At(port), "127.0.0.1:9", protocol);
    ASSERT_FALSE(started) << protocol;
    EXPECT_THAT(started.error().msg, ::testing::HasSubstr("bind")) << protocol;
    EXPECT_EQ(FindProxy(ProxyKey(At(port), protocol)), nullptr) << protocol;
  }
  EXPECT_TRUE(ProxyKeys().empty());
}

TEST_F(ProxyTest, BadInputIsRefused) {
  struct Case {
    std::string server, target, protocol, error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1:80", "tcp", "missing port"},
      {"127.0.0.1:70000", "127.0.0.1:80", "tcp", "is not a number"},
      {"127.0.0.1:0", "127.0.0.1:http", "udp", "is not a number"},
      {"127.0.0.1:0", "::1:80", "tcp", "brackets"},
      {"127.0.0.1:0", "127.0.0.1:0", "tcp", "port other than 0"},
      {"127.0.0.1:0", "127.0.0.1:80", "sctp", "neither tcp nor udp"},
  };
  for (const Case& c : cases) {
    const auto started = EnableProxy(c.server, c.target, c.protocol);
    ASSERT_FALSE(started) << c.server << " " << c.target;
    EXPECT_THAT(started.error().msg, ::testing::HasSubstr(c.error));
  }
  EXPECT_TRUE(ProxyKeys().empty());
}

// ---------------------------------------------------------------- TCP

TEST_F(ProxyTest, DeviceKeepsSendingAfterTheClientHalfCloses) {
  UniqueFd device_listener = Bound(SOCK_STREAM);
  const std::string answer = Pattern(3 << 20);  // more than any pipe or socket buffer holds
  std::optional<std::string> device_heard;
  std::jthread device([&] {
    UniqueFd connection = Accept(device_listener.get());
    device_heard = ReadToEnd(connection.get());  // ends only when the half-close is passed on
    SendAll(connection.get(), answer.substr(0, answer.size() / 2));
    std::this_thread::sleep_for(100ms);
    SendAll(connection.get(), answer.substr(answer.size() / 2));
  });
  ProxyServer relay;
  ASSERT_TRUE(relay.Start("127.0.0.1:0", At(PortOf(device_listener.get())), "tcp"));

  auto client = Connect(relay.Port());
  ASSERT_TRUE(client);
  SendAll(client->get(), "request");
  ASSERT_EQ(shutdown(client->get(), SHUT_WR), 0);
  const auto received = ReadToEnd(client->get());
  device.join();
  EXPECT_EQ(device_heard, "request");
  ASSERT_TRUE(received);
  EXPECT_EQ(received->size(), answer.size());
  EXPECT_TRUE(*received == answer);
}

TEST_F(ProxyTest, RelaysInProgressOutliveStop) {
  EchoDevice device;
  ProxyServer relay;
  ASSERT_TRUE(relay.Start("127.0.0.1:0", At(device.Port()), "tcp"));
  auto client = Connect(relay.Port());
  ASSERT_TRUE(client);
  ASSERT_EQ(Echo(client->get(), "before"), "before");

  relay.Stop();
  EXPECT_FALSE(relay.Active());
  EXPECT_EQ(Echo(client->get(), "after stop"), "after stop");
  const auto refused = Connect(relay.Port());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ECONNREFUSED);
}

TEST_F(ProxyTest, ConnectionsShareTheRelayThread) {
  EchoDevice device;
  ProxyServer relay;
  ASSERT_TRUE(relay.Start("127.0.0.1:0", At(device.Port()), "tcp"));
  std::vector<UniqueFd> clients;
  auto first = Connect(relay.Port());
  ASSERT_TRUE(first);
  ASSERT_EQ(Echo(first->get(), "warm"), "warm");
  clients.push_back(std::move(*first));
  const size_t threads = ThreadCount();

  constexpr int kClients = 40;
  for (int i = 0; i < kClients; ++i) {
    auto client = Connect(relay.Port());
    ASSERT_TRUE(client);
    clients.push_back(std::move(*client));
  }
  for (int i = 1; i <= kClients; ++i) ASSERT_EQ(Echo(clients[i].get(), fmt::format("#{}", i)), fmt::format("#{}", i));
  // The device serves each connection with a thread of its own; the relay adds none.
  EXPECT_EQ(ThreadCount(), threads + kClients);
}

TEST_F(ProxyTest, UnreachableDeviceClosesTheClient) {
  // Refused at once: nothing listens on the device's port.
  const int closed_port = FreePort();
  // Silent: the device's accept queue is full, so the kernel drops the
  // relay's connection request and the connect limit runs out.
  UniqueFd busy = Bound(SOCK_STREAM, 0);
  auto filler = Connect(PortOf(busy.get()));
  ASSERT_TRUE(filler);
  std::this_thread::sleep_for(50ms);  // the filler's handshake reaches the queue

  struct Case {
    const char* name;
    int device_port;
    std::chrono::milliseconds at_least;
  };
  constexpr auto kLimit = 400ms;
  for (const Case& c : {Case{"refused", closed_port, 0ms}, Case{"silent", PortOf(busy.get()), kLimit}}) {
    ProxyServer relay(ProxyOptions{.connect_timeout = kLimit});
    ASSERT_TRUE(relay.Start("127.0.0.1:0", At(c.device_port), "tcp"));
    const auto started = Clock::now();
    auto client = Connect(relay.Port());
    ASSERT_TRUE(client) << c.name;
    EXPECT_EQ(ReadToEnd(client->get()), "") << c.name;
    const auto took = Clock::now() - started;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, kLimit + 2s) << c.name;
  }
}

// ---------------------------------------------------------------- UDP

TEST_F(ProxyTest, UdpExchangesAreKeyedByClient) {
  UniqueFd device = Bound(SOCK_DGRAM);
  ProxyServer relay;
  ASSERT_TRUE(relay.Start("127.0.0.1:0", At(PortOf(device.get())), "udp"));
  UniqueFd alice = Bound(SOCK_DGRAM);
  UniqueFd bob = Bound(SOCK_DGRAM);

  SendTo(alice.get(), relay.Port(), "a1");
  SendTo(bob.get(), relay.Port(), "b1");
  SendTo(alice.get(), relay.Port(), "a2");
  std::vector<Datagram> heard;
  for (int i = 0; i < 3; ++i) {
    auto datagram = Receive(device.get());
    ASSERT_TRUE(datagram);
    SendTo(device.get(), datagram->port, "re:" + datagram->data);  // answer to the relay's socket
    heard.push_back(*datagram);
  }
  ASSERT_EQ(heard[0].data, "a1");
  ASSERT_EQ(heard[1].data, "b1");
  ASSERT_EQ(heard[2].data, "a2");
  EXPECT_EQ(heard[0].port, heard[2].port) << "one device socket per client";
  EXPECT_NE(heard[0].port, heard[1].port);

  const std::vector<std::pair<int, std::string>> answers = {
      {alice.get(), "re:a1"}, {alice.get(), "re:a2"}, {bob.get(), "re:b1"}};
  for (const auto& [client, expected] : answers) {
    const auto answer = Receive(client);
    ASSERT_TRUE(answer) << expected;
    EXPECT_EQ(answer->data, expected);
    EXPECT_EQ(answer->port, relay.Port()) << "answers come from the listening port";
  }
}

TEST_F(ProxyTest, LongDatagramIsCut) {
  UniqueFd device = Bound(SOCK_DGRAM);
  ProxyServer relay;
  ASSERT_TRUE(relay.Start("127.0.0.1:0", At(PortOf(device.get())), "udp"));
  UniqueFd client = Bound(SOCK_DGRAM);
  const std::string sent = Pattern(3000);
  SendTo(client.get(), relay.Port(), sent);
  const auto got = Receive(device.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.size(), kUdpDatagramLimit);
  EXPECT_TRUE(got->data == sent.substr(0, kUdpDatagramLimit));
}

TEST_F(ProxyTest, IdleUdpExchangeEnds) {
  UniqueFd device = Bound(SOCK_DGRAM);
  ProxyServer relay(ProxyOptions{.udp_idle_timeout = 300ms});
  ASSERT_TRUE(relay.Start("127.0.0.1:0", At(PortOf(device.get())), "udp"));
  UniqueFd client = Bound(SOCK_DGRAM);
  const auto device_port_for = [&](const std::string& text) {
    SendTo(client.get(), relay.Port(), text);
    const auto got = Receive(device.get());
    return got && got->data == text ? got->port : -1;
  };

  const int first = device_port_for("first");
  ASSERT_GT(first, 0);
  // Traffic every 100 ms keeps the exchange (and its device socket) open.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(device_port_for(fmt::format("busy {}", i)), first);
  }
  std::this_thread::sleep_for(700ms);
  // The exchange ended: its socket is closed, a new one carries the client.
  SendTo(device.get(), first, "late answer");
  const int next = device_port_for("after a pause");
  EXPECT_GT(next, 0);
  EXPECT_NE(next, first);
  const auto answer_to_client = [&] {
    pollfd ready{.fd = client.get(), .events = POLLIN, .revents = 0};
    return poll(&ready, 1, 200);
  };
  EXPECT_EQ(answer_to_client(), 0) << "an answer to the ended exchange reached the client";
}

}  // namespace
}  // namespace kv::elib
