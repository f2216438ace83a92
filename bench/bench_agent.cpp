// The agent's figures, run as root inside namespaces of the bench's own:
//  - "Daemon.GetAgentState" with 100 peers over the local channel: calls per
//    second and the median round trip;
//  - one configuration download of 1000 peers of which none answers the
//    identity probes, with the process's peak thread count;
//  - with --memory instead (about two minutes), the resident memory of
//    `kalvesta run` as a process of its own: idle with 100 peers and never
//    logged in, 30 s after its start; and logged in, 30 s after its first
//    HTTPS sync fetched 100 peers from the fake central server (throw-away
//    CA, loopback only; the peers' LAN addresses are silent).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/common.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "logging/logging.h"
#include "rpcclient/rpcclient.h"
#include "rpcserver/rpcserver.h"
#include "support/fake_central.h"
#include "support/http_client.h"
#include "support/loopback_http.h"
#include "support/silent_peers.h"
#include "support/test_ca.h"

namespace {

using namespace kv;

std::string Scratch() {
  static const std::string dir = [] {
    std::string tmpl = "/tmp/kvbench-agent-XXXXXX";
    return std::string(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

models::Config ConfigWithPeers(int n) {
  models::Config cfg = models::NewConfigWithGUID("00000000-0000-4000-8000-00000000a9e7");
  const auto peers = testing::SilentPeers(n);
  for (int i = 0; i < n; ++i) {
    models::Peer p = peers[static_cast<size_t>(i)];
    p.Name = fmt::format("peer-{}", i);
    p.PrivateDNS = p.Name + ".acme.kv";
    p.PublicKey = models::GenerateKeyPair().public_key;
    p.AllowedIPs = p.SecureIP + "/32";
    p.Endpoint = p.LocalIP + ":51820";
    p.PersistentKeepalive = "25";
    p.LastHandshake = util::Time::Now();
    cfg.Wireguard.Peers.push_back(std::move(p));
  }
  return cfg;
}

// ---------------------------------------------------------------- GetAgentState

void BM_GetAgentState(benchmark::State& state) {
  models::ConfigManager manager(Scratch() + "/state.json", [] { return ConfigWithPeers(100); });
  daemon::Daemon daemon(manager);
  rpcserver::Server server(rpcserver::ServerOptions{.name = ""});
  daemon.Register(server);
  const std::string path = Scratch() + "/agent.sock";
  if (!server.Open(path)) {
    state.SkipWithError("cannot open the socket");
    return;
  }
  std::thread serving([&] { server.Run(); });
  rpcclient::RPCClient client{rpcclient::ClientSettings{}};
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.ElevateCall("Daemon.GetAgentState", {}, path, rpcclient::CallOptions{});
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!reply) state.SkipWithError(reply.error().msg.c_str());
  }
  server.Stop();
  serving.join();
  std::ranges::sort(micros);
  state.counters["median_us"] = micros.empty() ? 0 : micros[micros.size() / 2];
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetAgentState)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

// ---------------------------------------------------------------- download of silent peers

nlohmann::json PeerEntry(const models::Peer& p) {
  return {{"Name", p.Name},           {"Description", ""},        {"NodeID", p.Name},
          {"PrivateDNS", p.PrivateDNS}, {"SecureIP", p.SecureIP},  {"LocalIP", p.LocalIP},
          {"LocalEndpoint", ""},      {"PublicEndpoint", p.Endpoint}, {"Endpoint", p.Endpoint},
          {"PublicKey", p.PublicKey}, {"Keepalive", "25"},        {"AllowedIPs", p.AllowedIPs},
          {"GUID", p.GUID},           {"MACs", "02:00:00:00:00:01"}};
}

std::string AnswerWithPeers(const models::Config& mesh) {
  nlohmann::json peers = nlohmann::json::array();
  for (const auto& p : mesh.Wireguard.Peers) peers.push_back(PeerEntry(p));
  return nlohmann::json{{"Error", ""},          {"AccountID", "acct"},        {"AuthToken", "tok"},
                        {"Plan", "Business"},   {"NodeID", "node-1"},         {"Wireguard.SecureIP", "100.127.0.1"},
                        {"Wireguard.DNS", ""},  {"Wireguard.PrivateDNS", ""}, {"Wireguard.PublicDNS", ""},
                        {"Wireguard.PublicIP", ""}, {"Wireguard.AllowedIPs", ""}, {"Wireguard.Network", ""},
                        {"Wireguard.Relay", false}, {"Wireguard.RemoteGateway", ""},
                        {"Wireguard.Servers", nlohmann::json::array()}, {"Wireguard.Peers", peers}}
      .dump();
}

void BM_DownloadOfSilentPeers(benchmark::State& state) {
  const std::string answer = AnswerWithPeers(ConfigWithPeers(1000));
  testing::LoopbackHttp central(R"(/api/client/get/config/(.*))", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer, "application/json");
  });
  models::ConfigManager manager(Scratch() + "/download.json", [&] {
    models::Config cfg = models::NewConfigWithGUID("00000000-0000-4000-8000-00000000d0a1");
    cfg.ConfigServer = central.url();
    cfg.AuthToken = "tok";
    cfg.Authenticated = true;
    return cfg;
  });
  daemon::DownloadHooks hooks;
  hooks.gather = [] { return util::Result<daemon::LocalFacts>(daemon::LocalFacts{.macs = {"02:00:00:00:00:09"}}); };
  int peak = 0;
  for (auto _ : state) {
    testing::ThreadPeak threads;
    if (auto done = daemon::ConfigDownload(manager, hooks); !done) state.SkipWithError(done.error().msg.c_str());
    peak = std::max(peak, threads.peak());
  }
  state.counters["peak_threads"] = peak;  // the sampler and the web server's pool included
  state.counters["peers"] = static_cast<double>(manager.GetConfigCopy().Wireguard.Peers.size());
}
BENCHMARK(BM_DownloadOfSilentPeers)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// ---------------------------------------------------------------- agent memory

struct Memory {
  long rss_kib = -1;   // VmRSS: resident now
  long peak_kib = -1;  // VmHWM: the most ever resident
};

Memory MemoryOf(pid_t pid) {
  Memory memory;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) memory.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) memory.peak_kib = std::stol(line.substr(6));
  }
  return memory;
}

void PrintMemory(const char* what, const Memory& memory) {
  std::printf("%s: VmRSS %ld KiB (%.1f MiB), peak VmHWM %ld KiB (%.1f MiB)\n", what, memory.rss_kib,
              memory.rss_kib / 1024.0, memory.peak_kib, memory.peak_kib / 1024.0);
}

// Standard output and error to /dev/null, then `agent run`; in a child.
[[noreturn]] void ExecAgent(const std::string& agent) {
  ::unsetenv("INVOCATION_ID");
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::execl(agent.c_str(), agent.c_str(), "run", nullptr);
  ::_exit(127);
}

// The agent in fresh mount and network namespaces with tmpfs over its paths.
pid_t StartIdleAgent(const std::string& agent) {
  models::Config idle = ConfigWithPeers(100);
  idle.AutoStart = false;  // no tunnel: nothing may outlive the measurement
  const std::string config = models::ToJSON(idle, models::Indent::TwoBlanks);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(120);
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  for (const char* dir : {"/tmp", "/var/run/wireguard", "/etc/kalvesta", "/var/log/kalvesta"}) {
    std::filesystem::create_directories(dir);
    if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) ::_exit(121);
  }
  std::ofstream("/etc/kalvesta/config.json") << config;
  ::setenv("KALVESTA_INTERNET_PROBES", "http://127.0.0.1:9/", 1);
  ExecAgent(agent);
}

void MeasureIdleMemory(const std::string& agent) {
  const pid_t pid = StartIdleAgent(agent);
  std::this_thread::sleep_for(std::chrono::seconds(30));
  const Memory memory = MemoryOf(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  PrintMemory("idle agent with 100 peers after 30 s", memory);
}

constexpr int kMeshPeers = 100;
constexpr const char* kBenchToken = "tok-bench";

// Private mounts with tmpfs over the agent's fixed paths, for this process
// and everything it starts: the fake server, the agent and its tunnel share
// them and the bench's network. Must run while the process has one thread.
bool EnterMemoryMounts() {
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
  return true;
}

// The account's other nodes, registered as their own first downloads would
// do it. Their LAN addresses are silent: the agent's probes and handshakes
// end on the wire.
bool RegisterMeshPeers(const testing::FakeCentral& central, const std::string& ca_file) {
  const auto silent = testing::SilentPeers(kMeshPeers);
  for (int i = 0; i < kMeshPeers; ++i) {
    const std::string& lan = silent[static_cast<size_t>(i)].LocalIP;
    const nlohmann::json report{{"AuthToken", kBenchToken},
                                {"Nodename", fmt::format("peer-{}", i)},
                                {"Hostname", fmt::format("peer-{}", i)},
                                {"PublicKey", models::GenerateKeyPair().public_key},
                                {"LocalIP", lan},
                                {"LocalEndpoint", lan + ":51820"},
                                {"MACs", fmt::format("02:00:00:00:{:02x}:{:02x}", i / 256, i % 256)}};
    const auto answer = testing::Fetch({.method = "POST",
                                        .url = fmt::format("{}/api/client/get/config/bench-peer-{}", central.BaseUrl(), i),
                                        .body = report.dump(),
                                        .headers = {"Content-Type: application/json"},
                                        .ca_file = ca_file});
    if (answer.code != CURLE_OK || answer.status != 200 || answer.body.find("\"Error\":\"\"") == std::string::npos) {
      std::fprintf(stderr, "cannot register peer %d: %s %ld %s\n", i, answer.error.c_str(), answer.status,
                   answer.body.c_str());
      return false;
    }
  }
  return true;
}

// A logged-in `kalvesta run` (tunnel at start, as a login leaves it) whose
// first sync downloads from the fake central server over HTTPS.
pid_t StartLoggedInAgent(const std::string& agent, const testing::FakeCentral& central, const std::string& ca_file) {
  models::Config cfg = models::NewConfigWithGUID("00000000-0000-4000-8000-00000000b0a7");
  cfg.Username = "bench@acme.test";
  cfg.AuthToken = kBenchToken;
  cfg.Authenticated = true;
  cfg.ConfigServer = central.BaseUrl();
  cfg.AutoStart = true;
  std::ofstream(config::ConfigFile()) << models::ToJSON(cfg, models::Indent::TwoBlanks);
  ::chmod(config::ConfigFile().c_str(), 0600);
  const std::string probes = central.ControlUrl() + "/";
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setenv("KALVESTA_CA_FILE", ca_file.c_str(), 1);
  ::setenv("KALVESTA_INTERNET_PROBES", probes.c_str(), 1);
  ExecAgent(agent);
}

bool Synced(int peers) {
  models::Config cfg;
  auto text = util::ReadFile(config::ConfigFile());
  return text && models::DecodeOver(cfg, *text) && static_cast<int>(cfg.Wireguard.Peers.size()) == peers;
}

// SIGTERM (the agent takes its tunnel down), SIGKILL after ten seconds.
void StopAgent(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// What the agent started and left (its tunnel's device) in the bench's own
// network namespace.
void KillLeftoversInThisNetwork() {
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

void MeasureLoggedInMemory(const std::string& agent) {
  const std::string dir = Scratch() + "/central";
  std::filesystem::create_directories(dir);
  auto ca = testing::MakeTestCa(dir, {"127.0.0.1"});
  if (!ca) {
    std::fprintf(stderr, "%s\n", ca.error().msg.c_str());
    return;
  }
  std::ofstream(dir + "/script.json")
      << R"({"accounts":[{"id":"acct-bench","plan":"Business","dns_label":"acme",)"
      << R"("users":[{"username":"bench@acme.test","password":"pw","token":")" << kBenchToken << R"("}]}]})";
  const auto started = StartQuietly([&] {
    return std::make_unique<testing::FakeCentral>(
        testing::FakeCentral::Options{.cert = ca->server_cert, .key = ca->server_key, .script_file = dir + "/script.json"});
  });
  testing::FakeCentral& central = *started;
  if (!central.ok()) {
    std::fprintf(stderr, "%s (build fake_central first)\n", central.error().c_str());
    return;
  }
  if (!RegisterMeshPeers(central, ca->ca_cert)) return;
  const pid_t pid = StartLoggedInAgent(agent, central, ca->ca_cert);
  bool synced = false;
  for (int i = 0; i < 600 && !(synced = Synced(kMeshPeers)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Memory memory;
  if (synced) {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    memory = MemoryOf(pid);
  }
  StopAgent(pid);
  central.Stop();
  KillLeftoversInThisNetwork();
  if (!synced) {
    std::fprintf(stderr, "the logged-in agent did not sync its %d peers within a minute\n", kMeshPeers);
    return;
  }
  PrintMemory("logged-in agent 30 s after its HTTPS sync of 100 peers", memory);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_agent needs root (it makes namespaces)\n");
    return 1;
  }
  const bool memory = argc > 1 && std::strcmp(argv[1], "--memory") == 0;
  common::RegisterTypes();
  logging::SetLevel(logging::Level::Error);
  if (!testing::EnterSilentNamespace()) {
    std::fprintf(stderr, "cannot make the bench's namespace\n");
    return 1;
  }
  if (memory) {
    if (!EnterMemoryMounts()) return 1;
    const std::string agent = std::string(KV_BINARY_DIR) + "/cmd/kalvesta/kalvesta";
    MeasureIdleMemory(agent);
    MeasureLoggedInMemory(agent);
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::filesystem::remove_all(Scratch());
  return 0;
}
