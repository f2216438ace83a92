// Load, save and snapshot copy of a configuration with 1000 peers.
#include <filesystem>

#include <benchmark/benchmark.h>

#include "models/models.h"

namespace {

using kv::models::Config;
using kv::models::ConfigManager;

Config ThousandPeers() {
  Config c = kv::models::NewConfigWithGUID("bench-guid");
  for (int i = 0; i < 1000; ++i) {
    kv::models::Peer p;
    p.Name = "node-" + std::to_string(i);
    p.Description = "branch office " + std::to_string(i);
    p.NodeID = "n" + std::to_string(i);
    p.GUID = "0c7e0f9e-3f5e-4a38-9d21-" + std::to_string(100000000000 + i);
    p.PrivateDNS = "node" + std::to_string(i) + ".mesh";
    p.MACs = "02:00:00:00:00:01,02:00:00:00:00:02";
    p.PublicKey = kv::models::GenerateKeyPair().public_key;
    p.SecureIP = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2);
    p.LocalIP = "192.0.2.10";
    p.LocalEndpoint = "192.0.2.10:51820";
    p.PublicEndpoint = "198.51.100.7:51820";
    p.Endpoint = p.PublicEndpoint;
    p.AllowedIPs = p.SecureIP + "/32";
    p.PersistentKeepalive = "25";
    p.LastHandshake = kv::util::Time::Now();
    p.LastContact = kv::util::Time::Now();
    c.Wireguard.Peers.push_back(std::move(p));
  }
  return c;
}

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<ConfigManager> manager;
  Fixture() {
    std::string tmpl = "/tmp/kvbench-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    const Config big = ThousandPeers();
    manager = std::make_unique<ConfigManager>((dir / "config.json").string(), [&] { return big; });
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

void BM_Load1000Peers(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    if (!f.manager->Load()) state.SkipWithError("load failed");
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(f.dir / "config.json"));
}
BENCHMARK(BM_Load1000Peers)->Unit(benchmark::kMillisecond);

void BM_Save1000Peers(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    if (!f.manager->Save()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_Save1000Peers)->Unit(benchmark::kMillisecond);

void BM_GetConfigCopy1000Peers(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.manager->GetConfigCopy());
}
BENCHMARK(BM_GetConfigCopy1000Peers)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
