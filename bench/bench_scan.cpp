// Wall time of one scanner pass over the test LAN of namespaces
// (tests/support/scan_lan.h: a /28 with the edge node, two devices listening
// on 22 and 8080, one silent device, and our fake camera), with the real
// ping, reverse lookup, nmap and ONVIF probe, for several worker counts with
// and without the camera probe. Each pass starts from an empty store and an
// empty neighbour table, so it discovers the LAN first. Needs root and nmap. Run by hand:
//   ./build/bench/bench_scan [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scanner/scanner.h"
#include "support/fake_camera.h"
#include "support/scan_lan.h"
#include "support/temp_dir.h"

namespace {

using namespace kv;
namespace kvt = kv::testing;
using Clock = std::chrono::steady_clock;

struct Setting {
  int workers;
  bool onvif;
};

struct Figures {
  double median_s, fastest_s;
  size_t nodes;  // records the last pass stored
};

// One pass from the edge namespace into a fresh store: its seconds, and the
// number of device records it left.
std::pair<double, size_t> TimePass(const kvt::ScanLan& lan, const Setting& setting) {
  kvt::TempDir dir;
  emodels::Store store(dir.path());
  (void)store.Open();
  scanner::ScanEnvironment env = scanner::RealEnvironment();
  env.store = &store;
  env.settings = [setting] { return emodels::ScanSettings{.Workers = setting.workers, .OnvifScan = setting.onvif}; };
  scanner::ScannerInst scan(env);
  // Every pass starts as the first one after boot: no neighbour entries,
  // so empty addresses cost their full address resolution each time.
  (void)lan.edge().Exec({"ip", "neigh", "flush", "all"});
  double seconds = 0;
  lan.edge().Within([&] {
    const auto start = Clock::now();
    scan.Start(false);
    scan.Wait();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  });
  return {seconds, store.GetNodes().size()};
}

Figures Measure(const kvt::ScanLan& lan, const Setting& setting, int rounds) {
  std::vector<double> times;
  size_t nodes = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto [seconds, stored] = TimePass(lan, setting);
    times.push_back(seconds);
    nodes = stored;
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front(), nodes};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  if (argc == 3 && std::string(argv[1]) == "--rounds") rounds = std::atoi(argv[2]);
  if ((argc != 1 && argc != 3) || rounds < 1) {
    std::fprintf(stderr, "usage: bench_scan [--rounds N]\n");
    return 2;
  }
  if (!kvt::CanMakeNamespaces()) {
    std::fprintf(stderr, "bench_scan: needs root and ip netns\n");
    return 1;
  }
  kvt::ScanLan lan;
  if (!lan.ok()) {
    std::fprintf(stderr, "bench_scan: LAN set-up failed: %s\n", lan.error().c_str());
    return 1;
  }
  kvt::FakeCamera camera(lan.device_b(), kvt::ScanLan::kDeviceB);
  if (!camera.ready()) {
    std::fprintf(stderr, "bench_scan: the fake camera did not start\n");
    return 1;
  }

  std::printf("One scanner pass over %s (14 host addresses: edge node, 2 listening devices, 1 silent, 10 empty),\n"
              "real ping, nmap (fast list) and ONVIF probe (3 s wait); median of %d rounds\n\n",
              kvt::ScanLan::kNetwork, rounds);
  std::printf("  %7s  %5s  %10s  %10s  %6s\n", "workers", "onvif", "median s", "fastest s", "nodes");
  for (const bool onvif : {false, true}) {
    for (const int workers : {1, 4, 14}) {
      const Figures f = Measure(lan, {workers, onvif}, rounds);
      std::printf("  %7d  %5s  %10.2f  %10.2f  %6zu\n", workers, onvif ? "on" : "off", f.median_s, f.fastest_s,
                  f.nodes);
      std::fflush(stdout);
    }
  }
  return 0;
}
