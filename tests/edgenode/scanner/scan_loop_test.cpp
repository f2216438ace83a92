// The scan loop with the network replaced by recorders: a real store in a
// temporary folder, the host's interfaces, ping, names, port scans and the
// camera probe answered by the test, so nothing leaves the machine.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logging.h"
#include "scanner/scanner.h"
#include "support/temp_dir.h"

namespace kv::scanner {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr const char* kNetwork = "10.250.0.0/28";
constexpr const char* kCamera = "10.250.0.9";
constexpr const char* kAnswering = "10.250.0.2";

// Everything a pass does outside, recorded; settings changeable mid-pass.
class FakeSite {
 public:
  FakeSite() {
    EXPECT_TRUE(store_.Open());
    emodels::Network net;
    net.Name = net.NetIPMask = kNetwork;
    net.NetIP = "10.250.0.0";
    EXPECT_TRUE(store_.SaveNetwork(net));
  }

  ScanEnvironment Environment() {
    return {.store = &store_,
            .settings = [this] { return Settings(); },
            .interfaces = [] { return Interfaces(); },
            .ping = [](const std::string& ip) { return ip == kAnswering || ip == kCamera; },
            .reverse_name = [](const std::string& ip) { return ip == kAnswering ? "nas" : "unknown"; },
            .scan_ports = [this](int, std::string_view ip, std::string_view) { return ScanPorts(std::string(ip)); },
            .discover_onvif = [this] {
              ++passes;
              return util::Result<std::vector<onvif::Device>>(
                  std::vector<onvif::Device>{{.XAddr = std::string("http://") + kCamera + "/onvif/device_service"}});
            }};
  }

  emodels::ScanSettings Settings() {
    std::lock_guard lock(mu_);
    return settings_;
  }
  void Set(const std::function<void(emodels::ScanSettings&)>& change) {
    std::lock_guard lock(mu_);
    change(settings_);
  }
  std::vector<std::string> Scanned() {
    std::lock_guard lock(mu_);
    return scanned_;
  }
  // Waits until at least n port scans have started.
  bool WaitForScans(size_t n, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Scanned().size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  emodels::Store& store() { return store_; }
  std::atomic<int> passes{0};
  std::chrono::milliseconds scan_time{0};
  std::function<void(size_t scans_so_far)> on_scan;

 private:
  static util::Result<std::vector<HostInterface>> Interfaces() {
    return std::vector<HostInterface>{
        {.name = "eth0",
         .up = true,
         .mac = "52:54:00:00:00:01",
         .addresses = {{{10, 250, 0, 1}, {255, 255, 255, 240}}}}};
  }

  PortScan ScanPorts(const std::string& ip) {
    size_t so_far = 0;
    {
      std::lock_guard lock(mu_);
      scanned_.push_back(ip);
      so_far = scanned_.size();
    }
    if (on_scan) on_scan(so_far);
    std::this_thread::sleep_for(scan_time);
    if (ip == kAnswering) return {.open_ports = {22, 8080}, .found = true};
    return {.found = true};
  }

  kv::testing::TempDir dir_;
  emodels::Store store_{dir_.path()};
  std::mutex mu_;
  emodels::ScanSettings settings_{.Interval = 60, .Workers = 1, .Continuous = false, .OnvifScan = true};
  std::vector<std::string> scanned_;
};

std::vector<std::string> AllHostsCameraFirst() {
  std::vector<std::string> order{kCamera};
  for (int i = 1; i <= 14; ++i) {
    if (i != 9) order.push_back("10.250.0." + std::to_string(i));
  }
  return order;
}

TEST(ScannerLoop, OnePassScansEveryHostOnceAndStoresTheAnsweringOnes) {
  FakeSite site;
  ScannerInst scanner(site.Environment());
  EXPECT_FALSE(scanner.Running());
  const util::Time before = util::Time::Now();
  scanner.Start(false);
  EXPECT_TRUE(scanner.Running());
  scanner.Wait();
  EXPECT_FALSE(scanner.Running());
  EXPECT_GE(scanner.LastScan().SecondsSince(before), 0.0);

  // One worker takes the jobs in list order: the camera first, then the network.
  EXPECT_THAT(site.Scanned(), ElementsAreArray(AllHostsCameraFirst()));
  std::vector<std::string> stored;
  for (const auto& node : site.store().GetNodes()) stored.push_back(node.IP);
  EXPECT_THAT(stored, ElementsAre(kAnswering, kCamera));

  const emodels::Node nas = site.store().GetNode(kAnswering);
  EXPECT_EQ(nas.Hostname, "nas");
  EXPECT_EQ(nas.Network, kNetwork);
  ASSERT_EQ(nas.Ports.size(), 2u);
  ASSERT_EQ(nas.Forwards.size(), 2u);
  EXPECT_EQ(nas.Forwards[1].Name, "http");
  EXPECT_FALSE(nas.Forwards[1].Enabled);
  EXPECT_EQ(site.store().GetNode(kCamera).Network, "10.250.0.0/28");
  EXPECT_GE(site.store().FindNetwork("10.250.0.0").LastScan.SecondsSince(before), 0.0);

  // A second pass only refreshes what the first one found.
  scanner.Start(false);
  scanner.Wait();
  const emodels::Node again = site.store().GetNode(kAnswering);
  EXPECT_EQ(again.Ports.size(), 2u);
  EXPECT_EQ(again.Forwards.size(), 2u);
  EXPECT_GT(again.Ports[0].Updated.SecondsSince(nas.Ports[0].Updated), 0.0);
  EXPECT_EQ(site.passes, 2);
}

// A network stored before the rule, or by hand, in public space the node is
// not attached to is skipped with a warning before any of its hosts is touched.
TEST(ScannerLoop, AStoredPublicNetworkIsSkippedWithAWarning) {
  kv::testing::TempDir logs;
  logging::EnableLogging(logs.File("agent.log"), logging::Level::Warn);
  FakeSite site;
  emodels::Network outside;
  outside.Name = outside.NetIPMask = "198.51.100.0/29";
  outside.NetIP = "198.51.100.0";
  ASSERT_TRUE(site.store().SaveNetwork(outside));
  ScannerInst scanner(site.Environment());
  scanner.Start(false);
  scanner.Wait();
  logging::ResetToDefault();
  EXPECT_THAT(site.Scanned(), ElementsAreArray(AllHostsCameraFirst()));
  EXPECT_TRUE(site.store().FindNetwork("198.51.100.0").LastScan.IsZero());
  EXPECT_THAT(kv::testing::ReadText(logs.File("agent.log")),
              ::testing::HasSubstr("Scanner skips a stored network: network 198.51.100.0/29 refused"));
}

TEST(ScannerLoop, StopMidPassHandsOutNoFurtherJobs) {
  FakeSite site;
  site.Set([](auto& s) { s.Workers = 2; });
  site.scan_time = 100ms;
  ScannerInst scanner(site.Environment());
  scanner.Start(false);
  ASSERT_TRUE(site.WaitForScans(3));
  scanner.Stop();
  EXPECT_FALSE(scanner.Running());
  const size_t at_stop = site.Scanned().size();
  const auto stopped = std::chrono::steady_clock::now();
  scanner.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  // Only hosts already in a worker's hands finish.
  EXPECT_LE(site.Scanned().size(), at_stop + 2);
  EXPECT_LT(site.Scanned().size(), AllHostsCameraFirst().size());
  scanner.Stop();  // stopping a stopped scanner does nothing
  EXPECT_FALSE(scanner.Running());
}

TEST(ScannerLoop, ScanOnceDuringAContinuousLoopReplacesIt) {
  FakeSite site;
  site.Set([](auto& s) {
    s.Continuous = true;
    s.Interval = 0;
  });
  site.scan_time = 20ms;
  ScannerInst scanner(site.Environment());
  scanner.Start(true);
  ASSERT_TRUE(site.WaitForScans(20));  // inside the second pass
  scanner.Start(false);
  const size_t at_restart = site.Scanned().size();
  scanner.Wait();
  EXPECT_FALSE(scanner.Running());
  const int passes = site.passes;
  EXPECT_GE(site.Scanned().size(), at_restart + AllHostsCameraFirst().size() - 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(site.passes, passes) << "the replaced loop went on";
}

TEST(ScannerLoop, ContinuousSwitchedOffMidPassEndsTheLoopAfterThePass) {
  FakeSite site;
  site.Set([](auto& s) {
    s.Continuous = true;
    s.Interval = 0;
  });
  site.on_scan = [&](size_t so_far) {
    if (so_far == 5) site.Set([](auto& s) { s.Continuous = false; });
  };
  ScannerInst scanner(site.Environment());
  scanner.Start(true);
  scanner.Wait();
  EXPECT_FALSE(scanner.Running());
  EXPECT_EQ(site.passes, 1);
  EXPECT_EQ(site.Scanned().size(), AllHostsCameraFirst().size());
}

TEST(ScannerLoop, StopDuringThePauseEndsTheLoopAtOnce) {
  FakeSite site;
  site.Set([](auto& s) {
    s.Continuous = true;
    s.Interval = 60;
  });
  ScannerInst scanner(site.Environment());
  scanner.Start(true);
  ASSERT_TRUE(site.WaitForScans(AllHostsCameraFirst().size()));
  std::this_thread::sleep_for(100ms);  // into the hour's pause
  EXPECT_TRUE(scanner.Running());
  const auto stopped = std::chrono::steady_clock::now();
  scanner.Stop();
  scanner.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  EXPECT_EQ(site.passes, 1);
}

}  // namespace
}  // namespace kv::scanner
