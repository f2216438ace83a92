// The scanner's rules on given data: which networks the host's interfaces
// give, which network holds a camera, the job list of a pass, and how a scan
// lands in a device's record.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scanner/scanner.h"
#include "support/temp_dir.h"

namespace kv::scanner {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

InterfaceAddress V4(std::vector<uint8_t> ip, int prefix) {
  std::vector<uint8_t> mask(4, 0);
  for (int bit = 0; bit < prefix; ++bit) mask[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  return {std::move(ip), std::move(mask)};
}

HostInterface Lan(std::string name, std::vector<InterfaceAddress> addresses) {
  return {.name = std::move(name), .up = true, .mac = "52:54:00:12:34:56", .addresses = std::move(addresses)};
}

// A host with a loopback, a LAN with an IPv6 address too, a second LAN, a
// link-local interface, and interfaces the scanner must never treat as LANs.
std::vector<HostInterface> SampleHost() {
  std::vector<HostInterface> host{
      {.name = "lo", .up = true, .loopback = true, .addresses = {V4({127, 0, 0, 1}, 8)}},
      Lan("eth0", {V4({192, 168, 1, 10}, 24), {std::vector<uint8_t>(16, 0xfd), std::vector<uint8_t>(16, 0xff)}}),
      Lan("eth1", {V4({10, 1, 2, 3}, 24)}),
      Lan("eth2", {V4({169, 254, 7, 7}, 16)}),
      Lan("wg0", {V4({100, 64, 0, 1}, 24)}),
      Lan("kwg0", {V4({100, 65, 0, 1}, 24)}),
      Lan("docker0", {V4({172, 17, 0, 1}, 16)}),
      Lan("eth3", {V4({172, 20, 0, 1}, 24)}),
      Lan("eth4", {V4({172, 21, 0, 1}, 24)}),
  };
  host[7].up = false;    // eth3 is down
  host[8].mac.clear();  // eth4 has no hardware address
  return host;
}

TEST(LanNetworks, OnlyLanInterfacesAndClassBasedMasks) {
  const util::Time now = util::Time::FromUnix(1'700'000'000);
  const auto networks = LanNetworks(SampleHost(), now);
  std::vector<std::string> names;
  for (const auto& n : networks) names.push_back(n.IFname + " " + n.NetIPMask);
  EXPECT_THAT(names, ElementsAre("eth0 192.168.1.0/24", "eth1 10.1.2.0/24", "eth2 169.254.0.0/16"));

  emodels::Network want;
  want.Name = want.NetIPMask = "10.1.2.0/24";
  want.IFname = "eth1";
  want.HostIPMask = "10.1.2.3/24";
  want.HostIP = "10.1.2.3";
  want.HostMask = want.NetMask = 8;  // class A, whatever the real prefix
  want.NetIP = "10.1.2.0";
  want.IPint = 0x0A010200;
  want.LastScan = want.Updated = now;
  EXPECT_EQ(networks[1], want);
  EXPECT_EQ(networks[0].HostMask, 24);
  EXPECT_EQ(networks[2].NetMask, 16);
}

TEST(DiscoverNetworks, SavesEachLanAndAnswersItsText) {
  kv::testing::TempDir dir;
  emodels::Store store(dir.path());
  ASSERT_TRUE(store.Open());
  EXPECT_THAT(DiscoverNetworks(store, SampleHost()), ElementsAre("192.168.1.0/24", "10.1.2.0/24", "169.254.0.0/16"));
  EXPECT_EQ(store.FindNetwork("192.168.1.0").HostIP, "192.168.1.10");
  EXPECT_EQ(store.GetNetworks().size(), 3u);

  EXPECT_THAT(DiscoverNetworks(store, util::Fail("getifaddrs: no memory")), IsEmpty());
}

TEST(FindCIDRForIP, TheHostNetworkThatHoldsTheAddress) {
  const auto host = SampleHost();
  struct Case {
    const char* ip;
    const char* answer;  // network, or the error text
  };
  const Case cases[] = {
      {"192.168.1.77", "192.168.1.0/24"},
      {"10.1.2.254", "10.1.2.0/24"},
      {"172.17.5.5", "172.17.0.0/16"},  // any interface: the address is on the host
      {"127.0.0.5", "no suitable CIDR found for IP: 127.0.0.5"},
      {"169.254.7.9", "no suitable CIDR found for IP: 169.254.7.9"},
      {"10.9.9.9", "no suitable CIDR found for IP: 10.9.9.9"},
      {"192.168.1.256", "invalid IP address"},
      {"camera.local", "invalid IP address"},
      {"-oX", "invalid IP address"},
      {"", "invalid IP address"},
  };
  for (const Case& c : cases) {
    const auto found = FindCIDRForIP(c.ip, host);
    EXPECT_EQ(found ? *found : found.error().msg, c.answer) << c.ip;
  }
  const auto listing_failed = FindCIDRForIP("192.168.1.77", util::Fail("getifaddrs: boom"));
  ASSERT_FALSE(listing_failed);
  EXPECT_EQ(listing_failed.error().msg, "getifaddrs: boom");
}

std::vector<std::string> Addresses(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const Job& j : jobs) out.push_back(j.address);
  return out;
}

TEST(BuildJobs, CamerasFirstThenNetworksInOrderEachAddressOnce) {
  const auto host = SampleHost();
  const CIDRFinder finder = [&](std::string_view ip) { return FindCIDRForIP(ip, host); };
  const std::vector<onvif::Device> cameras{
      {.XAddr = "http://192.168.1.3/onvif/device_service"},
      {.XAddr = "http://169.254.10.20/onvif/device_service"},  // link-local: skipped
      {.XAddr = "http://192.168.1.3:8080/onvif/other"},         // the same camera again
      {.XAddr = "http://10.9.9.9/onvif/device_service"},        // in none of the host's networks
      {.XAddr = "http://cam.example/onvif/device_service"},     // a name, not an address
      {.XAddr = "http://[fd00::5]/onvif/device_service"},
      {.XAddr = "::no url::"},
      {.XAddr = ""},
      {.XAddr = "http://10.1.2.40:80/onvif/device_service"},  // on eth1 but outside the stored /30: skipped
      {.XAddr = "http://192.168.1.5/onvif/device_service"},   // inside the stored /29
  };
  const auto jobs = BuildJobs(cameras, {"192.168.1.0/29", "10.1.2.0/30"}, finder);
  EXPECT_THAT(Addresses(jobs), ElementsAre("192.168.1.3", "192.168.1.5", "192.168.1.1", "192.168.1.2", "192.168.1.4",
                                           "192.168.1.6", "10.1.2.1", "10.1.2.2"));
  EXPECT_EQ(jobs[0], (Job{"192.168.1.3", "192.168.1.0/24", "fast"}));
  EXPECT_EQ(jobs[2], (Job{"192.168.1.1", "192.168.1.0/29", "fast"}));
  EXPECT_EQ(jobs.back(), (Job{"10.1.2.2", "10.1.2.0/30", "fast"}));
}

TEST(BuildJobs, NetworksTooWideOrNotIPv4AreSkipped) {
  const CIDRFinder none = [](std::string_view) -> util::Result<std::string> { return util::Fail("unused"); };
  EXPECT_THAT(BuildJobs({}, {"10.0.0.0/8", "172.16.0.0/15", "fd00::/64", "junk", "10.5.5.0/31"}, none), IsEmpty());
  const auto widest = BuildJobs({}, {"172.16.0.0/16"}, none);
  ASSERT_EQ(widest.size(), 65534u);
  EXPECT_EQ(widest.front().address, "172.16.0.1");
  EXPECT_EQ(widest.back().address, "172.16.255.254");
}

TEST(CheckScanNetwork, AttachedNetworksAndPrivateOrSharedSpaceOnly) {
  const std::vector<HostInterface> host{
      {.name = "lo", .up = true, .loopback = true, .addresses = {V4({127, 0, 0, 1}, 8)}},
      Lan("eth0", {V4({203, 0, 113, 10}, 24)}),  // a public address of the node's own
      Lan("eth1", {V4({192, 168, 1, 10}, 24)}),
  };
  const std::pair<std::string, bool> cases[] = {
      {"192.168.1.0/24", true},   {"192.168.77.0/24", true}, {"10.0.0.0/8", true},
      {"172.16.0.0/12", true},    {"172.31.255.0/24", true}, {"100.64.0.0/10", true},
      {"100.127.1.0/24", true},   {"203.0.113.0/24", true},  {"203.0.113.128/25", true},
      {"172.32.0.0/24", false},   {"172.0.0.0/8", false},    {"100.128.0.0/24", false},
      {"203.0.112.0/23", false},  {"198.51.100.0/24", false}, {"8.8.8.0/24", false},
      {"127.0.0.0/8", false},     {"0.0.0.0/0", false},      {"fd00::/64", false},
      {"junk", false},
  };
  for (const auto& [cidr, allowed] : cases) EXPECT_EQ(CheckScanNetwork(cidr, host).has_value(), allowed) << cidr;
  EXPECT_FALSE(CheckScanNetwork("203.0.113.0/24", {})) << "public space only while attached";
  EXPECT_THAT(CheckScanNetwork("8.8.8.0/24", host).error().msg,
              ::testing::HasSubstr("neither on one of this node's interfaces nor in private or shared address space"));
}

TEST(CleanHostname, DropsLocalDomainAndTheTrailingDot) {
  const std::pair<const char*, const char*> cases[] = {
      {"nas.localdomain.", "nas"},
      {"nas.", "nas"},
      {"cam.localdomain.localdomain", "cam"},
      {"printer.lan", "printer.lan"},
      {"localdomain", "localdomain"},
      {"a..", "a."},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(CleanHostname(name), want) << name;
}

TEST(FillNode, KeepsTheUsersNameAndSetsTheRest) {
  const util::Time now = util::Time::FromUnix(1'700'000'000);
  const Job job{"192.168.1.20", "192.168.1.0/24", "fast"};
  const HostFacts facts{.hostname = "nas", .mac = "b8:27:eb:00:00:01", .vendor = "Raspberry Pi Foundation"};

  emodels::Node fresh;
  FillNode(fresh, job, facts, now);
  EXPECT_EQ(fresh.Name, "nas");
  EXPECT_EQ(fresh.Hostname, "nas");
  EXPECT_EQ(fresh.IP, "192.168.1.20");
  EXPECT_EQ(fresh.IPint, 0xC0A80114u);
  EXPECT_EQ(fresh.Network, "192.168.1.0/24");
  EXPECT_EQ(fresh.MAC, facts.mac);
  EXPECT_EQ(fresh.Vendor, facts.vendor);
  EXPECT_EQ(fresh.Updated, now);

  emodels::Node named;
  named.Name = "Office NAS";
  named.Notes = "by the printer";
  FillNode(named, job, facts, now);
  EXPECT_EQ(named.Name, "Office NAS");
  EXPECT_EQ(named.Hostname, "nas");
  EXPECT_EQ(named.Notes, "by the printer");
}

TEST(MergeOpenPorts, NewPortsBecomePortsAndDisabledProposals) {
  const util::Time first = util::Time::FromUnix(1'700'000'000);
  emodels::Node node;
  node.Name = "nas";
  node.IP = "192.168.1.20";
  node.IPint = 0xC0A80114u;
  MergeOpenPorts(node, {22, 8080, 40000}, first);

  struct Want {
    int port;
    const char* word;
  };
  const Want wants[] = {{22, "ssh"}, {8080, "http"}, {40000, "unknown"}};
  ASSERT_EQ(node.Ports.size(), 3u);
  ASSERT_EQ(node.Forwards.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    emodels::Port port;
    port.Name = port.Service = wants[i].word;
    port.PortNum = wants[i].port;
    port.Protocol = "tcp";
    port.Updated = first;
    EXPECT_EQ(node.Ports[i], port) << wants[i].port;

    emodels::Forward fwd;
    fwd.Name = fwd.Service = wants[i].word;
    fwd.Nodename = "nas";
    fwd.IP = "192.168.1.20";
    fwd.IPint = 0xC0A80114u;
    fwd.PortNum = wants[i].port;
    fwd.Protocol = "tcp";
    fwd.SourceIP = "0.0.0.0";
    fwd.Updated = first;
    EXPECT_EQ(node.Forwards[i], fwd) << wants[i].port;
  }
}

TEST(MergeOpenPorts, KnownPortsOnlyRefreshAndClosedOnesStay) {
  const util::Time first = util::Time::FromUnix(1'700'000'000);
  const util::Time later = util::Time::FromUnix(1'700'000'600);
  emodels::Node node;
  node.Name = "cam";
  node.IP = "192.168.1.30";
  MergeOpenPorts(node, {22, 554}, first);
  node.Forwards[1].Enabled = true;  // the user switched the RTSP forward on
  node.Forwards[1].SourcePort = 10554;
  node.Ports.push_back(node.Ports[0]);  // a second entry for 22: the last one is refreshed

  MergeOpenPorts(node, {554, 22}, later);
  ASSERT_EQ(node.Ports.size(), 3u);
  ASSERT_EQ(node.Forwards.size(), 2u);
  EXPECT_EQ(node.Ports[0].Updated, first);
  EXPECT_EQ(node.Ports[1].Updated, later);
  EXPECT_EQ(node.Ports[2].Updated, later);
  EXPECT_EQ(node.Forwards[0].Updated, later);
  EXPECT_TRUE(node.Forwards[1].Enabled);
  EXPECT_EQ(node.Forwards[1].SourcePort, 10554);

  MergeOpenPorts(node, {554}, later);  // 22 has closed: its entries stay
  EXPECT_EQ(node.Ports.size(), 3u);
  EXPECT_EQ(node.Forwards.size(), 2u);
}

TEST(WorkerCount, SettingProcessorsAndJobs) {
  struct Case {
    int setting, processors;
    std::size_t jobs;
    int want;
  };
  const Case cases[] = {
      {0, 4, 254, 8},       // twice the processors
      {3, 4, 254, 3},       // as set
      {0, 4, 2, 2},         // no idle workers beyond the jobs
      {5000, 4, 65534, kMostWorkers},
      {0, 0, 10, 2},        // processors unknown
      {-1, 2, 10, 4},
      {4, 2, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WorkerCount(c.setting, c.processors, c.jobs), c.want)
        << c.setting << " " << c.processors << " " << c.jobs;
  }
}

}  // namespace
}  // namespace kv::scanner
