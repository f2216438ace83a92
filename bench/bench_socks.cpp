// The SOCKS service beside a direct connection and two SOCKS5 servers of
// Debian (microsocks, dante-server's danted), on loopback, side by side in
// one run:
//   throughput: one connection sending to a sink for the run's seconds;
//   connections per second: connect, SOCKS5 handshake (none for direct),
//                           one byte there and back, close, one after another.
// Needs microsocks and dante-server (scripts/setup.sh installs them). Run by hand:
//   ./build/bench/bench_socks [--seconds N] [--rounds N]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "background_process.h"
#include "run_length.h"
#include "elib/elib.h"
#include "support/loopback_socket.h"
#include "util/util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kv::bench::Background;
using kv::bench::WaitForPort;
using kv::testing::BoundLoopback;
using kv::testing::FreePort;
using kv::testing::Loopback;
using kv::testing::PortOf;
using kv::util::UniqueFd;

constexpr size_t kChunk = 256 * 1024;

// The device: drains what it is sent; answers each single byte with one byte.
class Sink {
 public:
  Sink() : fd_(BoundLoopback(SOCK_STREAM)) {
    ::listen(fd_.get(), SOMAXCONN);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_.get(), nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          std::vector<char> buffer(kChunk);
          for (ssize_t n; (n = ::recv(c, buffer.data(), buffer.size(), 0)) > 0;)
            if (n == 1) ::send(c, buffer.data(), 1, MSG_NOSIGNAL);
          ::close(c);
        }).detach();
      }
    });
  }
  ~Sink() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  int Port() const { return PortOf(fd_.get()); }

 private:
  UniqueFd fd_;
  std::thread thread_;
};

UniqueFd ConnectTo(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in to = Loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return UniqueFd();
  return fd;
}

bool ReceiveExactly(int fd, size_t n) {
  char buffer[16];
  for (size_t have = 0; have < n;) {
    const ssize_t r = ::recv(fd, buffer, std::min(sizeof buffer, n - have), 0);
    if (r <= 0) return false;
    have += static_cast<size_t>(r);
  }
  return true;
}

// A connection to the sink, straight (proxy port 0) or through a SOCKS5
// proxy: the greeting, its answer, the CONNECT and its answer, as every
// client does (some servers read nothing sent ahead of their answer).
UniqueFd Open(int proxy_port, int sink_port) {
  if (proxy_port == 0) return ConnectTo(sink_port);
  UniqueFd fd = ConnectTo(proxy_port);
  if (fd.get() < 0) return fd;
  const unsigned char greeting[] = {5, 1, 0};
  const unsigned char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(sink_port >> 8),
                                   static_cast<unsigned char>(sink_port & 0xff)};
  if (::send(fd.get(), greeting, sizeof greeting, MSG_NOSIGNAL) != sizeof greeting) return UniqueFd();
  if (!ReceiveExactly(fd.get(), 2)) return UniqueFd();
  if (::send(fd.get(), request, sizeof request, MSG_NOSIGNAL) != sizeof request) return UniqueFd();
  if (!ReceiveExactly(fd.get(), 10)) return UniqueFd();
  return fd;
}

kv::util::Result<double> Throughput(int proxy_port, int sink_port, int seconds) {
  UniqueFd fd = Open(proxy_port, sink_port);
  if (fd.get() < 0) return kv::util::Fail(fmt::format("no connection through port {}", proxy_port));
  const std::vector<char> chunk(kChunk, 'k');
  size_t sent = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    const ssize_t n = ::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) return kv::util::Fail("send failed");
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  char byte;
  while (::recv(fd.get(), &byte, 1, 0) > 0) {
  }  // the sink closes once it has read everything
  return static_cast<double>(sent) * 8 / std::chrono::duration<double>(Clock::now() - start).count();
}

kv::util::Result<double> ConnectionsPerSecond(int proxy_port, int sink_port, int seconds) {
  int done = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    UniqueFd fd = Open(proxy_port, sink_port);
    if (fd.get() < 0 || ::send(fd.get(), "x", 1, MSG_NOSIGNAL) != 1 || !ReceiveExactly(fd.get(), 1))
      return kv::util::Fail(fmt::format("a connection through port {} failed", proxy_port));
    ++done;
  }
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Way {
  const char* name;
  int port;  // 0: direct
};

// Each way measured in turn every round, so that a change in the machine's
// load falls on all of them alike; the median of the rounds.
template <class Measure>
kv::util::Result<std::vector<double>> Medians(const std::vector<Way>& ways, int rounds, Measure measure) {
  std::vector<std::vector<double>> samples(ways.size());
  for (int round = 0; round < rounds; ++round) {
    std::printf("  round %d/%d\n", round + 1, rounds);
    std::fflush(stdout);
    for (size_t i = 0; i < ways.size(); ++i) {
      const auto sample = measure(ways[i].port);
      if (!sample) return kv::util::Fail(fmt::format("{}: {}", ways[i].name, sample.error().msg));
      samples[i].push_back(*sample);
    }
  }
  std::vector<double> medians;
  for (auto& values : samples) {
    std::ranges::sort(values);
    medians.push_back(values[values.size() / 2]);
  }
  return medians;
}

void PrintRows(const std::vector<Way>& ways, const std::vector<double>& figures, const char* unit, double scale) {
  for (size_t i = 0; i < ways.size(); ++i)
    std::printf("  %-16s %12.2f %s\n", ways[i].name, figures[i] / scale, unit);
  for (size_t i = 2; i < ways.size(); ++i)
    std::printf("  %-16s %11.2fx\n", fmt::format("ours / {}", ways[i].name).c_str(), figures[1] / figures[i]);
}

// danted's configuration: no authentication, loopback clients to loopback.
std::string DanteConfig(int port) {
  return fmt::format(
      "logoutput: /dev/null\n"
      "internal: 127.0.0.1 port = {}\n"
      "external: 127.0.0.1\n"
      "clientmethod: none\n"
      "socksmethod: none\n"
      "user.privileged: root\n"
      "user.unprivileged: nobody\n"
      "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
      "socks pass {{ from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }}\n",
      port);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<RunLength> run = ParseRunLength(argc, argv);
  if (!run) {
    std::fprintf(stderr, "usage: bench_socks [--seconds N] [--rounds N]\n");
    return 2;
  }
  const int seconds = run->seconds;
  const int rounds = run->rounds;
  Sink sink;
  // The sink on loopback stands for a LAN device, which the service's
  // defaults would refuse.
  kv::elib::SocksServerInst ours(
      "127.0.0.1", FreePort(),
      {.destination_networks = [] { return std::vector<std::string>{"127.0.0.1/32"}; },
       .own_addresses = [] { return std::vector<std::string>{}; },
       .never_destinations = {}});
  if (auto started = ours.Start(); !started) {
    std::fprintf(stderr, "bench_socks: %s\n", started.error().msg.c_str());
    return 1;
  }
  const int microsocks_port = FreePort();
  Background microsocks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(microsocks_port)});
  const int dante_port = FreePort();
  const std::string dante_config = (std::filesystem::temp_directory_path() / fmt::format("bench-socks-danted-{}.conf", ::getpid())).string();
  std::ofstream(dante_config) << DanteConfig(dante_port);
  Background dante({"danted", "-f", dante_config, "-N", "1"});
  const bool ready = WaitForPort(SOCK_STREAM, microsocks_port) && WaitForPort(SOCK_STREAM, dante_port);
  std::filesystem::remove(dante_config);
  if (!ready) {
    std::fprintf(stderr, "bench_socks: microsocks or danted did not start (scripts/setup.sh installs them)\n");
    return 1;
  }
  const std::vector<Way> ways = {
      {"direct", 0}, {"ours", ours.BoundPort()}, {"microsocks", microsocks_port}, {"danted", dante_port}};
  std::printf("throughput: direct, ours, microsocks, danted\n");
  const auto throughput = Medians(ways, rounds, [&](int port) { return Throughput(port, sink.Port(), seconds); });
  std::printf("connections per second: direct, ours, microsocks, danted\n");
  const auto rate = Medians(ways, rounds, [&](int port) { return ConnectionsPerSecond(port, sink.Port(), seconds); });
  if (!throughput || !rate) {
    std::fprintf(stderr, "bench_socks: %s\n", (!throughput ? throughput : rate).error().msg.c_str());
    return 1;
  }
  std::printf("\nTCP throughput: one connection, %d s per run, median of %d rounds\n", seconds, rounds);
  PrintRows(ways, *throughput, "Gbit/s", 1e9);
  std::printf("\nConnections: connect, handshake, one byte each way, close; %d s per run, median of %d rounds\n",
              seconds, rounds);
  PrintRows(ways, *rate, "conn/s", 1);
  return 0;
}
