// `kalvesta status` as a whole process against an agent with 200 peers: the
// median wall time from start to exit (the goal is below 15 ms), the same for
// `kalvesta status --json`, and `kalvesta version` as the program's floor.
//
// Run as root: the bench moves into mount and network namespaces of its own
// with tmpfs over the agent's fixed paths, serves the agent's local channel
// at the path the command line asks, runs a real user-space WireGuard device
// for the tunnel, and answers the internet test from a loopback web server.
// --reference=PATH measures another build's program beside this one (not
// under /tmp, which the bench covers);
// --hold only keeps the set-up running (see Hold).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include "common/common.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "logging/logging.h"
#include "models/models.h"
#include "rpcserver/rpcserver.h"

extern char** environ;

namespace {

using namespace kv;

constexpr int kPeers = 200;

// The program built beside the bench: <build>/bench/bench_status and
// <build>/cmd/kalvesta/kalvesta.
std::string Program() {
  static const std::string path =
      (std::filesystem::path(util::SelfExecutable()).parent_path().parent_path() / "cmd/kalvesta/kalvesta").string();
  return path;
}

// An authenticated node whose peers are half recently seen, with a hub and
// two relays, so every part of the screen has work.
models::Config NodeWithPeers(int n) {
  models::Config cfg = models::NewConfigWithGUID("00000000-0000-4000-8000-0000000057a7");
  cfg.Username = "bench@acme.test";
  cfg.AuthToken = "tok";
  cfg.Authenticated = true;
  cfg.AutoStart = false;  // the bench starts the device itself
  cfg.Wireguard.PrivateDNS = "bench.acme.kv";
  const util::Time now = util::Time::Now();
  for (int i = 0; i < n; ++i) {
    models::Peer p;
    p.Name = fmt::format("peer-{}", i);
    p.Description = i % 3 == 0 ? fmt::format("Office machine number {} on the second floor", i) : "";
    p.PrivateDNS = p.Name + ".acme.kv";
    p.SecureIP = fmt::format("100.64.{}.{}", i / 250, 1 + i % 250);
    p.LocalIP = fmt::format("10.99.{}.{}", i / 250, 1 + i % 250);
    p.PublicKey = models::GenerateKeyPair().public_key;
    p.AllowedIPs = p.SecureIP + "/32";
    p.Endpoint = p.LocalIP + ":51820";
    p.PersistentKeepalive = "25";
    if (i % 2 == 0) p.LastHandshake = now;
    cfg.Wireguard.Peers.push_back(std::move(p));
  }
  models::Peer hub;
  hub.Name = "hub";
  hub.PrivateDNS = "hub.acme.kv";
  hub.PublicKey = models::GenerateKeyPair().public_key;
  cfg.Wireguard.Servers = {hub};
  cfg.Wireguard.Relays = {{"peer-1.acme.kv", "10.1.0.0/24", "10.1.0.0/24", true},
                          {"peer-1.acme.kv", "10.2.0.0/24", "10.2.0.0/24", false}};
  return cfg;
}

// Private mounts with tmpfs over the fixed paths, and a network of loopback
// only. Must run while the process has one thread.
bool EnterBenchNamespaces() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    std::perror("unshare (run as root)");
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const char* dir : {"/tmp", "/run/kalvesta", "/var/run/wireguard", "/etc/kalvesta", "/var/log/kalvesta"}) {
    std::filesystem::create_directories(dir);
    if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
      std::perror(dir);
      return false;
    }
  }
  return util::Run({"ip", "link", "set", "lo", "up"}).has_value();
}

// The device the agent reports as the running tunnel.
pid_t StartWireguardDevice() {
  const std::string name(config::DefaultWgInterface);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  sigset_t none;  // a held bench blocks the stop signals; the device must hear them
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::execlp("wireguard-go", "wireguard-go", "-f", name.c_str(), nullptr);
  ::_exit(127);
}

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return std::filesystem::exists(path);
}

// One run of the program with the arguments; its standard output goes to
// out_fd. Returns the wall time in milliseconds, negative when it failed.
double RunOnce(const std::vector<std::string>& args, int out_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// The screen as printed, to check once that the run does the whole work.
std::string Output(const std::vector<std::string>& args) {
  const std::string path = "/tmp/kvbench-status.out";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const double ms = RunOnce(args, fd);
  ::close(fd);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ms < 0 ? "" : text;
}

void MeasureProcess(benchmark::State& state, const std::vector<std::string>& args) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<double> ms;
  for (auto _ : state) {
    const double took = RunOnce(args, null);
    if (took < 0) {
      state.SkipWithError("the program failed");
      break;
    }
    state.SetIterationTime(took / 1000.0);
    ms.push_back(took);
  }
  ::close(null);
  if (ms.empty()) return;
  std::ranges::sort(ms);
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["min_ms"] = ms.front();
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

// Each command of one program: "version" is the floor, the same program start
// (with the same configuration file) asking nobody anything. With a
// reference program (--reference=PATH, e.g. an older build) each command
// runs for both, one after the other, so their ratio is taken side by side.
void RegisterCommands(const std::string& program, const std::string& reference) {
  for (const auto& [name, words] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"Version", {"version"}}, {"Status", {"status"}}, {"StatusJSON", {"status", "--json"}}}) {
    for (const auto& [label, path] : {std::pair{std::string(), program}, std::pair{std::string("/reference"), reference}}) {
      if (path.empty()) continue;
      std::vector<std::string> args{path};
      args.insert(args.end(), words.begin(), words.end());
      benchmark::RegisterBenchmark(("BM_" + name + "Process" + label).c_str(),
                                   [args](benchmark::State& state) { MeasureProcess(state, args); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(100);
    }
  }
}

std::string ReferenceProgram(int argc, char** argv) {
  constexpr std::string_view kFlag = "--reference=";
  for (int i = 1; i < argc; ++i)
    if (std::string_view arg(argv[i]); arg.starts_with(kFlag)) return std::string(arg.substr(kFlag.size()));
  return "";
}

// Both forms list every peer with the tunnel running and no warning.
bool CheckOutputs(const std::string& program) {
  const std::string screen = Output({program, "status"});
  const std::string json = Output({program, "status", "--json"});
  const std::string last = fmt::format("peer-{}.acme.kv", kPeers - 1);
  const bool ok = screen.find("Tunnels: Running") != std::string::npos && screen.find("***") == std::string::npos &&
                  screen.find(last) != std::string::npos && json.find(last) != std::string::npos &&
                  json.find("\"warning\": null") != std::string::npos;
  if (!ok) std::fprintf(stderr, "unexpected output:\n%s\n%s\n", screen.c_str(), json.c_str());
  return ok;
}

// With --hold the bench only keeps the set-up running, for profiling by
// hand from another shell: nsenter -t PID -m -n, with the printed setting.
bool HoldRequested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--hold") return true;
  return false;
}

// Blocked from the start, so that every thread leaves them to Hold.
sigset_t StopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  return stop;
}

bool Hold() {
  const sigset_t stop = StopSignals();
  std::printf("holding: pid %d, KALVESTA_INTERNET_PROBES=%s; Ctrl-C ends\n", ::getpid(),
              std::getenv("KALVESTA_INTERNET_PROBES"));
  std::fflush(stdout);
  int signal = 0;
  return ::sigwait(&stop, &signal) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool hold = HoldRequested(argc, argv);
  const std::string reference = ReferenceProgram(argc, argv);
  if (hold) {
    const sigset_t stop = StopSignals();
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_status needs root (it makes namespaces and a WireGuard device)\n");
    return 1;
  }
  if (!std::filesystem::exists(Program())) {
    std::fprintf(stderr, "build the program first: %s\n", Program().c_str());
    return 1;
  }
  if (!EnterBenchNamespaces()) {
    std::fprintf(stderr, "cannot make the bench's namespaces\n");
    return 1;
  }
  common::RegisterTypes();
  logging::SetLevel(logging::Level::Error);
  ::unsetenv("INVOCATION_ID");  // the program must see a command line, not the service manager

  std::ofstream(config::ConfigFile()) << models::ToJSON(NodeWithPeers(kPeers), models::Indent::TwoBlanks);
  ::chmod(config::ConfigFile().c_str(), 0600);

  const pid_t device = StartWireguardDevice();  // forked before any thread starts
  httplib::Server internet;
  internet.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  const int port = internet.bind_to_any_port("127.0.0.1");
  std::thread internet_loop([&] { internet.listen_after_bind(); });
  ::setenv("KALVESTA_INTERNET_PROBES", fmt::format("http://127.0.0.1:{}/", port).c_str(), 1);

  int status = 1;
  if (!WaitForFile(fmt::format("/var/run/wireguard/{}.sock", config::DefaultWgInterface))) {
    std::fprintf(stderr, "the WireGuard device did not start\n");
  } else {
    models::ConfigManager manager(config::ConfigFile());
    models::GetAppStateManager().SetService("Running");
    daemon::Daemon agent(manager);
    rpcserver::Server server(rpcserver::ServerOptions{.name = ""});
    agent.Register(server);
    // Builds from before the agent's socket moved to its own folder ask for
    // it in /tmp: a reference program of that age is served there too.
    rpcserver::Server old_place(rpcserver::ServerOptions{.name = ""});
    if (!reference.empty()) agent.Register(old_place);
    if (auto opened = server.Open(config::AgentSocket()); !opened) {
      std::fprintf(stderr, "%s\n", opened.error().msg.c_str());
    } else if (auto old_opened = reference.empty() ? util::Status{} : old_place.Open("/tmp/kalvesta-agent.sock");
               !old_opened) {
      std::fprintf(stderr, "%s\n", old_opened.error().msg.c_str());
    } else {
      std::thread serving([&] { server.Run(); });
      std::thread old_serving([&] {
        if (!reference.empty()) old_place.Run();
      });
      if (hold) {
        status = Hold() ? 0 : 1;
      } else if (CheckOutputs(Program()) && (reference.empty() || CheckOutputs(reference))) {
        RegisterCommands(Program(), reference);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        status = 0;
      }
      server.Stop();
      old_place.Stop();
      serving.join();
      old_serving.join();
    }
  }
  ::kill(device, SIGTERM);
  ::waitpid(device, nullptr, 0);
  internet.stop();
  internet_loop.join();
  return status;
}
