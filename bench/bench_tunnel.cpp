// The tunnel's device programming side by side with Debian's `wg setconf`
// on the same wireguard-go device and the same 1000 peers, and one refresh
// of the peer-statistics cache. Runs as root inside a network namespace of
// its own, so the device never touches the machine's networks.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/config.h"
#include "logging/logging.h"
#include "models/models.h"
#include "util/util.h"
#include "wireguard/wireguard.h"

namespace {

using namespace kv;

constexpr int kPeers = 1000;
const std::string kDevice = "kvbench0";

std::string Namespace() { return fmt::format("kvbench{}", ::getpid()); }

// 1000 peers with literal endpoints on the bench's own networks.
models::Config ConfigWithPeers() {
  models::Config cfg = models::NewConfigWithGUID("00000000-0000-4000-8000-00000000be0c");
  for (int i = 0; i < kPeers; ++i) {
    models::Peer p;
    p.Name = fmt::format("peer-{}", i);
    p.PublicKey = models::GenerateKeyPair().public_key;
    p.Endpoint = fmt::format("10.78.{}.{}:51820", i / 250, 1 + i % 250);
    p.AllowedIPs = fmt::format("100.126.{}.{}/32", i / 250, 1 + i % 250);
    p.PersistentKeepalive = "25";
    cfg.Wireguard.Peers.push_back(std::move(p));
  }
  return cfg;
}

// The same peers in the file format of the common tools.
std::string SetconfText(const models::Config& cfg) {
  std::string text = fmt::format("[Interface]\nPrivateKey = {}\n", cfg.Wireguard.PrivateKey);
  for (const auto& p : cfg.Wireguard.Peers)
    text += fmt::format("\n[Peer]\nPublicKey = {}\nEndpoint = {}\nAllowedIPs = {}\nPersistentKeepalive = {}\n",
                        p.PublicKey, p.Endpoint, p.AllowedIPs, p.PersistentKeepalive);
  return text;
}

struct Fixture {
  models::Config cfg = ConfigWithPeers();
  std::string setconf_path = fmt::format("/tmp/kvbench-{}.conf", ::getpid());
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

void BM_WGConfigUpdate(benchmark::State& state) {
  const models::Config& cfg = TheFixture().cfg;
  for (auto _ : state)
    if (auto done = wireguard::WGConfigUpdate(cfg); !done) state.SkipWithError(done.error().msg.c_str());
}
BENCHMARK(BM_WGConfigUpdate)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_WgSetconf(benchmark::State& state) {
  const std::string& path = TheFixture().setconf_path;
  for (auto _ : state)
    if (auto done = util::Run({"wg", "setconf", kDevice, path}); !done) state.SkipWithError(done.error().msg.c_str());
}
BENCHMARK(BM_WgSetconf)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_UpdateWgPeersCache(benchmark::State& state) {
  for (auto _ : state) wireguard::UpdateWgPeersCache();
  state.counters["peers"] = static_cast<double>(wireguard::GetWgPeersCache().size());
}
BENCHMARK(BM_UpdateWgPeersCache)->Unit(benchmark::kMillisecond);

// Moves this process into a fresh namespace with the device in it.
bool EnterNamespaceWithDevice() {
  if (!util::Run({"ip", "netns", "add", Namespace()})) return false;
  const int fd = ::open(("/var/run/netns/" + Namespace()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return false;
  ::close(fd);
  if (!util::Run({"wireguard-go", kDevice}, {.timeout = std::chrono::seconds(20)})) return false;
  return util::Run({"ip", "link", "set", kDevice, "up"}).has_value();
}

void Cleanup() {
  (void)util::Run({"ip", "link", "del", kDevice});
  (void)util::Run({"ip", "netns", "del", Namespace()});
  std::filesystem::remove(TheFixture().setconf_path);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_tunnel needs root (it makes a network namespace)\n");
    return 1;
  }
  logging::SetLevel(logging::Level::Error);
  config::SetWgInterface(kDevice);
  util::Status ready = EnterNamespaceWithDevice() ? util::Status{} : util::Fail("cannot make the device");
  if (ready) {
    std::FILE* f = std::fopen(TheFixture().setconf_path.c_str(), "w");
    const std::string text = SetconfText(TheFixture().cfg);
    ready = f && std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fclose(f) == 0
                ? util::Status{}
                : util::Fail("cannot write the setconf file");
  }
  if (!ready) {
    std::fprintf(stderr, "%s\n", ready.error().msg.c_str());
    Cleanup();
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Cleanup();
  return 0;
}
