// The tunnel's device programming of 1000 peers on a wireguard-go device:
// a sync that changes nothing and one that changes one peer, as the request
// the device takes, as the device work (read, compare, send) and as the whole
// WGConfigUpdate, side by side with the request that replaces every peer and
// with Debian's `wg setconf` of the same peers; the parts of the device work;
// and one refresh of the peer-statistics cache. Runs as root inside a network
// namespace of its own, so the device never touches the machine's networks.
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
#include "wireguard/control_codec.h"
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

// The same configuration with one peer moved to another address and network.
models::Config WithOnePeerChanged(models::Config cfg) {
  models::Peer& peer = cfg.Wireguard.Peers[kPeers / 2];
  peer.Endpoint = "10.79.0.1:51820";
  peer.AllowedIPs = "100.125.0.1/32";
  return cfg;
}

wireguard::DeviceConfig Wanted(const models::Config& cfg) {
  auto wanted = wireguard::BuildDeviceConfig(cfg, {}, util::Time::Now(), wireguard::ResolveUDPAddr);
  if (!wanted) std::abort();  // literal endpoints and fresh keys: cannot fail
  return *wanted;
}

struct Fixture {
  models::Config cfg = ConfigWithPeers();
  models::Config changed = WithOnePeerChanged(cfg);
  wireguard::DeviceConfig wanted = Wanted(cfg), wanted_changed = Wanted(changed);
  std::string setconf_path = fmt::format("/tmp/kvbench-{}.conf", ::getpid());
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

wireguard::Client OpenClient() {
  auto client = wireguard::Client::Open();
  if (!client) std::abort();  // opening never fails; netlink is opened on first need
  return std::move(*client);
}

// Every benchmark starts from the device as the configuration wants it.
bool ProgramAll(benchmark::State& state) {
  wireguard::Client client = OpenClient();
  if (auto done = client.ConfigureDevice(kDevice, TheFixture().wanted); !done) {
    state.SkipWithError(done.error().msg.c_str());
    return false;
  }
  return true;
}

// Today's baseline: the request that replaces every peer.
void BM_ReplaceAllPeers(benchmark::State& state) {
  wireguard::Client client = OpenClient();
  for (auto _ : state)
    if (auto done = client.ConfigureDevice(kDevice, TheFixture().wanted); !done)
      state.SkipWithError(done.error().msg.c_str());
}
BENCHMARK(BM_ReplaceAllPeers)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_WgSetconf(benchmark::State& state) {
  const std::string& path = TheFixture().setconf_path;
  for (auto _ : state)
    if (auto done = util::Run({"wg", "setconf", kDevice, path}); !done) state.SkipWithError(done.error().msg.c_str());
}
BENCHMARK(BM_WgSetconf)->Unit(benchmark::kMillisecond)->MinTime(2);

// The device work of a sync: read the device, compare, send what differs
// (with no change, nothing: peers_sent counts the peers of the request).
void BM_NoChange_Device(benchmark::State& state) {
  if (!ProgramAll(state)) return;
  wireguard::Client client = OpenClient();
  for (auto _ : state)
    if (auto done = wireguard::ProgramDevice(client, kDevice, TheFixture().wanted); !done)
      state.SkipWithError(done.error().msg.c_str());
  if (auto device = client.Device(kDevice))
    state.counters["peers_sent"] =
        static_cast<double>(wireguard::DiffDeviceConfig(TheFixture().wanted, *device).peers.size());
}
BENCHMARK(BM_NoChange_Device)->Unit(benchmark::kMillisecond)->MinTime(2);

// The whole update: statistics copy, building the wanted request, the device work.
void BM_NoChange_WGConfigUpdate(benchmark::State& state) {
  if (!ProgramAll(state)) return;
  for (auto _ : state)
    if (auto done = wireguard::WGConfigUpdate(TheFixture().cfg); !done) state.SkipWithError(done.error().msg.c_str());
}
BENCHMARK(BM_NoChange_WGConfigUpdate)->Unit(benchmark::kMillisecond)->MinTime(2);

// The device time of one changed peer: its request alone, back and forth.
void BM_OnePeerChanged_Request(benchmark::State& state) {
  if (!ProgramAll(state)) return;
  wireguard::Client client = OpenClient();
  auto device = client.Device(kDevice);
  if (!device) return state.SkipWithError(device.error().msg.c_str());
  const wireguard::DeviceConfig there = wireguard::DiffDeviceConfig(TheFixture().wanted_changed, *device);
  if (auto done = client.ConfigureDevice(kDevice, there); !done) return state.SkipWithError(done.error().msg.c_str());
  auto moved = client.Device(kDevice);
  if (!moved) return state.SkipWithError(moved.error().msg.c_str());
  const wireguard::DeviceConfig back = wireguard::DiffDeviceConfig(TheFixture().wanted, *moved);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    if (auto done = client.ConfigureDevice(kDevice, flip ? back : there); !done)
      state.SkipWithError(done.error().msg.c_str());
  }
  state.counters["peers_sent"] = static_cast<double>(there.peers.size());
}
BENCHMARK(BM_OnePeerChanged_Request)->Unit(benchmark::kMillisecond)->MinTime(2);

// One peer of 1000 changes at every sync (back and forth).
void BM_OnePeerChanged_Device(benchmark::State& state) {
  if (!ProgramAll(state)) return;
  wireguard::Client client = OpenClient();
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    const wireguard::DeviceConfig& wanted = flip ? TheFixture().wanted_changed : TheFixture().wanted;
    if (auto done = wireguard::ProgramDevice(client, kDevice, wanted); !done)
      state.SkipWithError(done.error().msg.c_str());
  }
}
BENCHMARK(BM_OnePeerChanged_Device)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_OnePeerChanged_WGConfigUpdate(benchmark::State& state) {
  if (!ProgramAll(state)) return;
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    if (auto done = wireguard::WGConfigUpdate(flip ? TheFixture().changed : TheFixture().cfg); !done)
      state.SkipWithError(done.error().msg.c_str());
  }
}
BENCHMARK(BM_OnePeerChanged_WGConfigUpdate)->Unit(benchmark::kMillisecond)->MinTime(2);

// The parts of a sync's device work: wireguard-go's answer to "get" alone,
// the same read decoded into a Device, and the comparison.
void BM_Part_RawGet(benchmark::State& state) {
  if (!ProgramAll(state)) return;
  const std::string socket = "/var/run/wireguard/" + kDevice + ".sock";
  size_t bytes = 0;
  for (auto _ : state) {
    auto answer = wireguard::uapi::Exchange(socket, wireguard::uapi::kGetRequest, std::chrono::seconds(5));
    if (!answer) return state.SkipWithError(answer.error().msg.c_str());
    bytes = answer->size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Part_RawGet)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Part_ReadDevice(benchmark::State& state) {
  if (!ProgramAll(state)) return;
  wireguard::Client client = OpenClient();
  for (auto _ : state)
    if (auto device = client.Device(kDevice); !device) state.SkipWithError(device.error().msg.c_str());
}
BENCHMARK(BM_Part_ReadDevice)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Part_DiffDeviceConfig(benchmark::State& state) {
  if (!ProgramAll(state)) return;
  wireguard::Client client = OpenClient();
  auto device = client.Device(kDevice);
  if (!device) return state.SkipWithError(device.error().msg.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(wireguard::DiffDeviceConfig(TheFixture().wanted, *device));
}
BENCHMARK(BM_Part_DiffDeviceConfig)->Unit(benchmark::kMillisecond)->MinTime(2);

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
