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
#include "logged_in_agent.h"
#include "logging/logging.h"
#include "rpcclient/rpcclient.h"
#include "rpcserver/rpcserver.h"
#include "support/loopback_http.h"
#include "support/silent_peers.h"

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

void PrintMemory(const char* what, const bench::Memory& memory) {
  std::printf("%s: VmRSS %ld KiB (%.1f MiB), peak VmHWM %ld KiB (%.1f MiB)\n", what, memory.rss_kib,
              memory.rss_kib / 1024.0, memory.peak_kib, memory.peak_kib / 1024.0);
}

// The agent in fresh mount and network namespaces with tmpfs over its paths.
pid_t StartIdleAgent() {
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
  bench::ExecAgent(bench::kAgentProgram);
}

void MeasureIdleMemory() {
  const pid_t pid = StartIdleAgent();
  std::this_thread::sleep_for(std::chrono::seconds(30));
  const bench::Memory memory = bench::MemoryOf(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  PrintMemory("idle agent with 100 peers after 30 s", memory);
}

void MeasureLoggedInMemory() {
  bench::LoggedInAgent agent;
  if (auto started = agent.Start(Scratch() + "/central"); !started) {
    std::fprintf(stderr, "%s\n", started.error().msg.c_str());
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(30));
  const bench::Memory memory = bench::MemoryOf(agent.pid());
  agent.Stop();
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
    if (!bench::EnterAgentMounts()) return 1;
    MeasureIdleMemory();
    MeasureLoggedInMemory();
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::filesystem::remove_all(Scratch());
  return 0;
}
