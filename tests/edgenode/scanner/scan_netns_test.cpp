// One real pass of the scanner from the edge node's namespace over a LAN of
// namespaces (tests/support/scan_lan.h): real interfaces, ping, neighbour
// table, reverse lookup, nmap and ONVIF probe, with the device store in a
// temporary folder. A counting rule on the edge node's output shows that
// every packet of the pass went to the LAN (or the discovery group on it).
#include <algorithm>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scanner/scanner.h"
#include "support/fake_camera.h"
#include "support/scan_lan.h"
#include "support/temp_dir.h"

namespace kv::scanner {
namespace {

using kv::testing::ScanLan;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Counts the edge node's outgoing IPv4 packets: to the LAN, and to anywhere
// else but loopback and the camera discovery group.
class OutputCounter {
 public:
  explicit OutputCounter(const kv::testing::NetNs& edge) : edge_(edge) {
    const std::string rules = std::string("table ip watch {\n chain out {\n  type filter hook output priority 0;\n") +
                              "  oifname \"lo\" accept\n" +
                              "  ip daddr 239.255.255.250 udp dport 3702 accept\n" +
                              "  ip daddr " + ScanLan::kNetwork + " counter accept\n" +
                              "  counter\n }\n}\n";
    ok_ = edge.Exec({"nft", "-f", "-"}, {.stdin_text = rules}).has_value();
  }
  bool ok() const { return ok_; }

  // The packet counts of the LAN rule and of the catch-all, in that order.
  std::vector<long> Counts() const {
    auto listed = edge_.Exec({"nft", "list", "chain", "ip", "watch", "out"});
    std::vector<long> counts;
    if (!listed) return counts;
    const std::regex packets("counter packets (\\d+)");
    for (auto it = std::sregex_iterator(listed->out.begin(), listed->out.end(), packets); it != std::sregex_iterator();
         ++it) {
      counts.push_back(std::stol((*it)[1]));
    }
    return counts;
  }

 private:
  const kv::testing::NetNs& edge_;
  bool ok_ = false;
};

std::vector<std::string> HostRange() {
  std::vector<std::string> hosts;
  for (int i = 1; i <= 14; ++i) hosts.push_back("10.213.77." + std::to_string(i));
  return hosts;
}

TEST(ScannerNetns, OnePassOverARealLanStoresTheAnsweringDevices) {
  KV_REQUIRE_NETNS();
  ScanLan lan;
  ASSERT_TRUE(lan.ok()) << lan.error();
  kv::testing::FakeCamera camera(lan.device_b(), ScanLan::kDeviceB);
  ASSERT_TRUE(camera.ready());
  OutputCounter output(lan.edge());
  ASSERT_TRUE(output.ok());

  kv::testing::TempDir dir;
  emodels::Store store(dir.path());
  ASSERT_TRUE(store.Open());
  std::mutex mu;
  std::map<std::string, int> port_scans;  // by address
  std::vector<onvif::Device> cameras;

  ScanEnvironment env = RealEnvironment();
  env.store = &store;
  env.settings = [] { return emodels::ScanSettings{.Workers = 14, .OnvifScan = true}; };
  env.scan_ports = [&](int worker, std::string_view address, std::string_view speed) {
    {
      std::lock_guard lock(mu);
      ++port_scans[std::string(address)];
    }
    return ScanPortsNmap(worker, address, speed);
  };
  env.discover_onvif = [&] {
    auto found = onvif::DiscoverOnvifDevices();
    if (found) cameras = *found;
    return found;
  };
  ScannerInst scanner(env);
  lan.edge().Within([&] {
    scanner.Start(false);
    scanner.Wait();
  });
  EXPECT_FALSE(scanner.Running());

  // The pass found the LAN itself, then every host address of it once.
  const auto networks = store.GetNetworks();
  ASSERT_EQ(networks.size(), 1u);
  EXPECT_EQ(networks[0].NetIPMask, ScanLan::kNetwork);
  EXPECT_EQ(networks[0].IFname, ScanLan::kEdgeInterface);
  EXPECT_EQ(networks[0].HostIP, ScanLan::kEdge);
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_EQ(cameras[0].XAddr, std::string("http://") + ScanLan::kDeviceB + "/onvif/device_service");
  std::vector<std::string> scanned;
  for (const auto& [address, times] : port_scans) {
    scanned.push_back(address);
    EXPECT_EQ(times, 1) << address;
  }
  EXPECT_THAT(scanned, UnorderedElementsAreArray(HostRange()));

  // Only hosts that answered ping are stored: the edge node and the two devices.
  std::vector<std::string> stored;
  for (const auto& node : store.GetNodes()) stored.push_back(node.IP);
  EXPECT_THAT(stored, ElementsAre(ScanLan::kEdge, ScanLan::kDeviceA, ScanLan::kDeviceB));
  const std::pair<const char*, std::pair<const char*, const char*>> devices[] = {
      {ScanLan::kDeviceA, {ScanLan::kMacA, "Raspberry Pi Foundation"}},
      {ScanLan::kDeviceB, {ScanLan::kMacB, "Raspberry Pi Trading Ltd"}},
  };
  for (const auto& [ip, identity] : devices) {
    const emodels::Node node = store.GetNode(ip);
    EXPECT_EQ(node.Network, ScanLan::kNetwork) << ip;
    EXPECT_EQ(node.MAC, identity.first) << ip;
    EXPECT_EQ(node.Vendor, identity.second) << ip;
    EXPECT_EQ(node.Hostname, "unknown") << ip;  // the LAN has no name server
    std::vector<std::string> ports, forwards;
    for (const auto& p : node.Ports) ports.push_back(p.Name + "/" + std::to_string(p.PortNum));
    for (const auto& f : node.Forwards) {
      EXPECT_FALSE(f.Enabled) << ip;
      EXPECT_EQ(f.SourceIP, "0.0.0.0") << ip;
      forwards.push_back(f.Name + "/" + std::to_string(f.PortNum));
    }
    EXPECT_THAT(ports, ElementsAre("ssh/22", "http/8080")) << ip;
    EXPECT_EQ(forwards, ports) << ip;
  }

  const std::vector<long> counts = output.Counts();
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_GT(counts[0], 0) << "the counting rule saw none of the scan";
  EXPECT_EQ(counts[1], 0) << "packets left the edge node for somewhere other than the LAN";
}

}  // namespace
}  // namespace kv::scanner
