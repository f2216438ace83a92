// Peers that never answer, for reachability tests and benchmarks: inside a
// namespace of the caller's own, 10.99.0.0/16 is routed through a gateway
// whose hardware address nobody owns, so every packet is dropped on the wire
// and each connect hangs until its limit.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "models/models.h"
#include "util/util.h"

namespace kv::testing {

// The `ip` commands, to run inside the namespace (loopback already up).
inline std::vector<std::vector<std::string>> SilentSubnetCommands() {
  return {
      {"ip", "link", "add", "sink0", "type", "veth", "peer", "name", "sink0p"},
      {"ip", "addr", "add", "10.98.0.1/24", "dev", "sink0"},
      {"ip", "link", "set", "sink0", "up"},
      {"ip", "link", "set", "sink0p", "up"},
      {"ip", "neigh", "add", "10.98.0.2", "lladdr", "02:00:00:00:98:02", "dev", "sink0", "nud", "permanent"},
      {"ip", "route", "add", "10.99.0.0/16", "via", "10.98.0.2", "dev", "sink0"},
  };
}

// Moves this whole process (a single-threaded one: a benchmark's main) into
// a fresh network namespace with loopback and the silent subnet; everything
// after it, `ip` included, sees only that namespace. Says why when it fails.
inline bool EnterSilentNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return false;
  }
  auto commands = SilentSubnetCommands();
  commands.insert(commands.begin(), {"ip", "link", "set", "lo", "up"});
  for (const std::vector<std::string>& cmd : commands) {
    if (auto ran = util::Run(cmd); !ran) {
      std::fprintf(stderr, "%s\n", ran.error().msg.c_str());
      return false;
    }
  }
  return true;
}

// Peers i = 0..n-1 at 10.99.x.y (LAN) and 10.99.128+x.y (mesh).
inline std::vector<models::Peer> SilentPeers(int n) {
  std::vector<models::Peer> peers(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    peers[i].PublicKey = fmt::format("key{}", i);
    peers[i].LocalIP = fmt::format("10.99.{}.{}", i / 250, 1 + i % 250);
    peers[i].SecureIP = fmt::format("10.99.{}.{}", 128 + i / 250, 1 + i % 250);
    peers[i].GUID = fmt::format("guid{}", i);
  }
  return peers;
}

inline int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// The highest thread count of the process while it lives (itself included).
class ThreadPeak {
 public:
  ThreadPeak()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peak_ = std::max(peak_.load(), ThreadCount());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  int peak() const { return peak_; }

 private:
  std::atomic<int> peak_{0};
  std::jthread thread_;
};

}  // namespace kv::testing
