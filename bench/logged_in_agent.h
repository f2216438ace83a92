// The agent as users run it, for the benchmarks that measure whole
// processes: `kalvesta run` logged in with 100 peers after its first HTTPS
// sync with the fake central server (throw-away CA, loopback only; the
// peers' LAN addresses are silent), in mounts and a network of the
// benchmark's own.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "models/models.h"
#include "support/build_paths.h"
#include "support/fake_central.h"
#include "support/http_client.h"
#include "support/silent_peers.h"
#include "support/test_ca.h"
#include "util/util.h"

namespace kv::bench {

inline const std::string kAgentProgram = std::string(KV_BINARY_DIR) + "/cmd/kalvesta/kalvesta";

struct Memory {
  long rss_kib = -1;   // VmRSS: resident now
  long peak_kib = -1;  // VmHWM: the most ever resident
};

inline Memory MemoryOf(pid_t pid) {
  Memory memory;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) memory.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) memory.peak_kib = std::stol(line.substr(6));
  }
  return memory;
}

// Standard output and error to /dev/null, then `agent run`; in a child.
[[noreturn]] inline void ExecAgent(const std::string& agent) {
  ::unsetenv("INVOCATION_ID");
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::execl(agent.c_str(), agent.c_str(), "run", nullptr);
  ::_exit(127);
}

// Private mounts with tmpfs over the agent's fixed paths and /tmp, for this
// process and everything it starts: the fake server, the agent, its tunnel
// and the desktop share them and the benchmark's network. Must run while
// the process has one thread.
inline bool EnterAgentMounts() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("unshare mounts");
    return false;
  }
  for (const char* dir : {"/tmp", "/run/kalvesta", "/var/run/wireguard", "/etc/kalvesta", "/var/log/kalvesta"}) {
    std::filesystem::create_directories(dir);
    if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
      std::perror(dir);
      return false;
    }
  }
  ::chmod("/tmp", 01777);  // as on a machine: every user's programs keep files there
  return true;
}

// What the agent started and left (its tunnel's device) in the benchmark's
// own network namespace.
inline void KillLeftoversInThisNetwork() {
  std::error_code ec;
  const auto own = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) continue;
    std::error_code read;
    if (std::filesystem::read_symlink(entry.path() / "ns/net", read) == own && !read) ::kill(std::stoi(name), SIGKILL);
  }
}

// What start() starts inherits /dev/null as standard error: the fake
// server's request log would bury the figures.
template <class Start>
auto StartQuietly(Start start) {
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDERR_FILENO);
  auto started = start();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(null);
  return started;
}

// The fake central server with one account of 100 other nodes, and the
// agent logged in to it. Needs EnterAgentMounts and the silent namespace.
class LoggedInAgent {
 public:
  static constexpr int kMeshPeers = 100;

  LoggedInAgent() = default;
  ~LoggedInAgent() { Stop(); }
  LoggedInAgent(const LoggedInAgent&) = delete;
  LoggedInAgent& operator=(const LoggedInAgent&) = delete;

  // Starts the server with its files in dir, registers the peers, starts
  // the agent and waits (a minute at most) for its first sync.
  util::Result<void> Start(const std::string& dir) {
    std::filesystem::create_directories(dir);
    auto ca = testing::MakeTestCa(dir, {"127.0.0.1"});
    if (!ca) return std::unexpected(ca.error());
    std::ofstream(dir + "/script.json")
        << R"({"accounts":[{"id":"acct-bench","plan":"Business","dns_label":"acme",)"
        << R"("users":[{"username":"bench@acme.test","password":"pw","token":")" << kToken << R"("}]}]})";
    central_ = StartQuietly([&] {
      return std::make_unique<testing::FakeCentral>(testing::FakeCentral::Options{
          .cert = ca->server_cert, .key = ca->server_key, .script_file = dir + "/script.json"});
    });
    if (!central_->ok()) return util::Fail(central_->error() + " (build fake_central first)");
    if (auto registered = RegisterMeshPeers(ca->ca_cert); !registered) return registered;
    pid_ = StartAgent(ca->ca_cert);
    for (int i = 0; i < 600; ++i) {
      if (Synced()) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return util::Fail(fmt::format("the logged-in agent did not sync its {} peers within a minute", kMeshPeers));
  }

  pid_t pid() const { return pid_; }

  // The agent (SIGTERM: it takes its tunnel down; SIGKILL after ten
  // seconds), the server, and whatever they left in the network.
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (central_) {
      central_->Stop();
      central_.reset();
      KillLeftoversInThisNetwork();
    }
  }

 private:
  static constexpr const char* kToken = "tok-bench";

  // The account's other nodes, registered as their own first downloads
  // would do it. Their LAN addresses are silent: the agent's probes and
  // handshakes end on the wire.
  util::Result<void> RegisterMeshPeers(const std::string& ca_file) const {
    const auto silent = testing::SilentPeers(kMeshPeers);
    for (int i = 0; i < kMeshPeers; ++i) {
      const std::string& lan = silent[static_cast<size_t>(i)].LocalIP;
      const nlohmann::json report{{"AuthToken", kToken},
                                  {"Nodename", fmt::format("peer-{}", i)},
                                  {"Hostname", fmt::format("peer-{}", i)},
                                  {"PublicKey", models::GenerateKeyPair().public_key},
                                  {"LocalIP", lan},
                                  {"LocalEndpoint", lan + ":51820"},
                                  {"MACs", fmt::format("02:00:00:00:{:02x}:{:02x}", i / 256, i % 256)}};
      const std::string url = fmt::format("{}/api/client/get/config/bench-peer-{}", central_->BaseUrl(), i);
      const auto answer = testing::Fetch({.method = "POST",
                                          .url = url,
                                          .body = report.dump(),
                                          .headers = {"Content-Type: application/json"},
                                          .ca_file = ca_file});
      if (answer.code != CURLE_OK || answer.status != 200 || answer.body.find("\"Error\":\"\"") == std::string::npos)
        return util::Fail(
            fmt::format("cannot register peer {}: {} {} {}", i, answer.error, answer.status, answer.body));
    }
    return {};
  }

  // A logged-in `kalvesta run` (tunnel at start, as a login leaves it)
  // whose first sync downloads from the fake central server over HTTPS.
  pid_t StartAgent(const std::string& ca_file) const {
    models::Config cfg = models::NewConfigWithGUID("00000000-0000-4000-8000-00000000b0a7");
    cfg.Username = "bench@acme.test";
    cfg.AuthToken = kToken;
    cfg.Authenticated = true;
    cfg.ConfigServer = central_->BaseUrl();
    cfg.AutoStart = true;
    std::ofstream(config::ConfigFile()) << models::ToJSON(cfg, models::Indent::TwoBlanks);
    ::chmod(config::ConfigFile().c_str(), 0600);
    const std::string probes = central_->ControlUrl() + "/";
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setenv("KALVESTA_CA_FILE", ca_file.c_str(), 1);
    ::setenv("KALVESTA_INTERNET_PROBES", probes.c_str(), 1);
    ExecAgent(kAgentProgram);
  }

  static bool Synced() {
    models::Config cfg;
    auto text = util::ReadFile(config::ConfigFile());
    return text && models::DecodeOver(cfg, *text) && static_cast<int>(cfg.Wireguard.Peers.size()) == kMeshPeers;
  }

  std::unique_ptr<testing::FakeCentral> central_;
  pid_t pid_ = -1;
};

}  // namespace kv::bench
