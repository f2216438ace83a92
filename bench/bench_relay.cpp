// The edge node's relays beside the same transfer made directly and through
// socat, on loopback, side by side in one run:
//   TCP: iperf3 throughput (one stream) straight to the iperf3 server, through
//        a ProxyServer of this process, and through socat's forking relay;
//   UDP: datagrams per second of a windowed echo (the bench's own client and
//        echo device) straight, through a ProxyServer and through socat.
// Needs iperf3 and socat (scripts/setup.sh installs them). Run by hand:
//   ./build/bench/bench_relay [--seconds N] [--rounds N]
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "background_process.h"
#include "run_length.h"
#include "elib/elib.h"
#include "support/loopback_socket.h"
#include "util/util.h"

extern char** environ;

namespace {

using kv::bench::Background;
using kv::bench::WaitForPort;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kv::testing::BoundLoopback;
using kv::testing::FreePort;
using kv::testing::Loopback;
using kv::testing::PortOf;
using kv::util::UniqueFd;

constexpr size_t kEchoDatagram = 64;
constexpr int kEchoWindow = 16;

// ---------------------------------------------------------------- TCP

// Bits per second the iperf3 server received from a client sending to `port`.
kv::util::Result<double> Iperf3Throughput(int port, int seconds) {
  auto run = kv::util::Run({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-t", std::to_string(seconds),
                            "-J"},
                           {.timeout = std::chrono::seconds(seconds + 20)});
  if (!run) return std::unexpected(run.error());
  const auto report = nlohmann::json::parse(run->out, nullptr, false);
  if (report.is_discarded() || !report.contains("end")) return kv::util::Fail("iperf3: no report");
  return report["end"]["sum_received"]["bits_per_second"].get<double>();
}

// The three ways to the device, each measured in turn every round so that a
// change in the machine's load falls on all of them alike.
struct Figures {
  double direct = 0, relay = 0, socat = 0;
};

template <class Measure>
kv::util::Result<Figures> MedianOfRounds(int direct_port, int relay_port, int socat_port, int rounds, Measure measure) {
  std::vector<double> samples[3];
  for (int round = 0; round < rounds; ++round) {
    std::printf("  round %d/%d\n", round + 1, rounds);
    std::fflush(stdout);
    for (const int i : {0, 1, 2}) {
      const kv::util::Result<double> sample = measure(std::array{direct_port, relay_port, socat_port}[i]);
      if (!sample) return std::unexpected(sample.error());
      samples[i].push_back(*sample);
    }
  }
  const auto median = [](std::vector<double>& values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
  };
  return Figures{median(samples[0]), median(samples[1]), median(samples[2])};
}

kv::util::Result<Figures> MeasureTcp(int seconds, int rounds) {
  const int server_port = FreePort();
  Background server({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(server_port)});
  if (!server.Started() || !WaitForPort(SOCK_STREAM, server_port)) return kv::util::Fail("iperf3 -s did not start");
  const std::string device = fmt::format("127.0.0.1:{}", server_port);
  kv::elib::ProxyServer relay;
  if (auto started = relay.Start("127.0.0.1:0", device, "tcp"); !started) return std::unexpected(started.error());
  const int socat_port = FreePort();
  Background socat({"socat", fmt::format("TCP-LISTEN:{},fork,reuseaddr,bind=127.0.0.1", socat_port), "TCP:" + device});
  if (!socat.Started() || !WaitForPort(SOCK_STREAM, socat_port)) return kv::util::Fail("socat did not start");
  std::printf("tcp: iperf3 direct, through the relay, through socat\n");
  return MedianOfRounds(server_port, relay.Port(), socat_port, rounds,
                        [&](int port) { return Iperf3Throughput(port, seconds); });
}

// ---------------------------------------------------------------- UDP

// A device answering every datagram with itself, until the socket is shut.
class UdpEcho {
 public:
  UdpEcho() : fd_(BoundLoopback(SOCK_DGRAM, 0)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      char buffer[2048];
      while (!stop.stop_requested()) {
        pollfd ready{.fd = fd_.get(), .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 100) != 1) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n > 0) ::sendto(fd_.get(), buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    });
  }
  int Port() const { return PortOf(fd_.get()); }

 private:
  UniqueFd fd_;
  std::jthread thread_;
};

// Answers per second for a client that keeps kEchoWindow datagrams in
// flight to `port`; a window lost for 200 ms is sent again.
double EchoRate(int port, int seconds) {
  UniqueFd client = BoundLoopback(SOCK_DGRAM, 0);
  const sockaddr_in to = Loopback(port);
  ::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  const std::string datagram(kEchoDatagram, 'x');
  char answer[2048];
  long answers = 0;
  int in_flight = 0;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    for (; in_flight < kEchoWindow; ++in_flight) ::send(client.get(), datagram.data(), datagram.size(), 0);
    pollfd ready{.fd = client.get(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 200) != 1) {
      in_flight = 0;  // lost: send a new window
      continue;
    }
    while (::recv(client.get(), answer, sizeof answer, MSG_DONTWAIT) > 0) {
      ++answers;
      --in_flight;
    }
    in_flight = std::max(in_flight, 0);
  }
  return static_cast<double>(answers) / seconds;
}

kv::util::Result<Figures> MeasureUdp(int seconds, int rounds) {
  UdpEcho device;
  const std::string device_address = fmt::format("127.0.0.1:{}", device.Port());
  kv::elib::ProxyServer relay;
  if (auto started = relay.Start("127.0.0.1:0", device_address, "udp"); !started)
    return std::unexpected(started.error());
  const int socat_port = FreePort();
  Background socat({"socat", fmt::format("UDP-LISTEN:{},fork,reuseaddr,bind=127.0.0.1", socat_port),
                    "UDP:" + device_address});
  if (!socat.Started() || !WaitForPort(SOCK_DGRAM, socat_port)) return kv::util::Fail("socat did not start");
  std::printf("udp: echo direct, through the relay, through socat\n");
  return MedianOfRounds(device.Port(), relay.Port(), socat_port, rounds,
                        [&](int port) -> kv::util::Result<double> { return EchoRate(port, seconds); });
}

void PrintRows(const Figures& figures, const char* unit, double scale) {
  std::printf("  %-16s %12s %10s\n", "path", unit, "of direct");
  for (const auto& [name, value] : {std::pair{"direct", figures.direct}, {"relay", figures.relay}, {"socat", figures.socat}})
    std::printf("  %-16s %12.2f %9.0f%%\n", name, value / scale, 100 * value / figures.direct);
  std::printf("  %-16s %11.2fx\n", "relay / socat", figures.relay / figures.socat);
}

void PrintTable(const Figures& tcp, const Figures& udp, int seconds, int rounds) {
  std::printf("\nTCP throughput: iperf3, one stream, %d s per run, median of %d rounds\n", seconds, rounds);
  PrintRows(tcp, "Gbit/s", 1e9);
  std::printf("\nUDP echo: %zu-byte datagrams, window %d, %d s per run, median of %d rounds\n", kEchoDatagram,
              kEchoWindow, seconds, rounds);
  PrintRows(udp, "k answers/s", 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<RunLength> run = ParseRunLength(argc, argv);
  if (!run) {
    std::fprintf(stderr, "usage: bench_relay [--seconds N] [--rounds N]\n");
    return 2;
  }
  const int seconds = run->seconds;
  const int rounds = run->rounds;
  const auto tcp = MeasureTcp(seconds, rounds);
  if (!tcp) {
    std::fprintf(stderr, "bench_relay: %s\n", tcp.error().msg.c_str());
    return 1;
  }
  const auto udp = MeasureUdp(seconds, rounds);
  if (!udp) {
    std::fprintf(stderr, "bench_relay: %s\n", udp.error().msg.c_str());
    return 1;
  }
  PrintTable(*tcp, *udp, seconds, rounds);
  return 0;
}
