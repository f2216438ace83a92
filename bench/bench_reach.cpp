// One ReachableHostMap pass over peers that never answer, with the wall time
// and the process's peak thread count. Runs as root in a network namespace
// of its own: 10.99.0.0/16 is routed through a gateway whose hardware address
// nobody owns, so every packet is dropped and each connect hangs until the
// probe's limit.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "netwk/netwk.h"
#include "support/silent_peers.h"
#include "util/util.h"

namespace {

using kv::models::Peer;

void BM_ReachableHostMapSilent(benchmark::State& state) {
  const std::vector<Peer> peers = kv::testing::SilentPeers(static_cast<int>(state.range(0)));
  kv::testing::ThreadPeak peak;
  int reachable = 0;
  for (auto _ : state) {
    const kv::netwk::ReachableMaps maps = kv::netwk::ReachableHostMap(peers);
    for (const auto& [key, yes] : maps.reachable) reachable += yes;
  }
  state.counters["peak_threads"] = peak.peak();  // the sampler included
  state.counters["reachable"] = reachable;
  state.counters["sockets"] = static_cast<double>(peers.size() * 4);
}
BENCHMARK(BM_ReachableHostMapSilent)->Arg(1000)->Arg(2500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (!kv::testing::EnterSilentNamespace()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
