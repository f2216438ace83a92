// The real nmap scanning a namespace over a veth pair: the test listens on
// two of the fast list's ports inside one namespace and scans it from
// another, so no packet leaves namespaces the test made. nmap runs with -n
// and the edge namespace has no route to the machine's name server anyway.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scanner/scanner.h"
#include "support/netns.h"
#include "support/scan_lan.h"

namespace kv::scanner {
namespace {

using kv::testing::NetNs;
using ::testing::ElementsAre;

TEST(ScannerNetns, RealNmapReportsExactlyTheListeningPorts) {
  KV_REQUIRE_NETNS();
  NetNs device("scdev");
  NetNs edge("scedge");
  ASSERT_TRUE(device.ok() && edge.ok());
  ASSERT_TRUE(kv::testing::LinkNamespaces(device, "10.77.0.2/24", edge, "10.77.0.1/24"));

  std::vector<int> listeners;
  device.Within([&] {
    for (uint16_t port : {22, 8080}) listeners.push_back(kv::testing::ListenTCP(port));
  });
  for (int fd : listeners) ASSERT_GE(fd, 0);

  PortScan scan;
  edge.Within([&] { scan = ScanPortsNmap(1, "10.77.0.2", "fast"); });
  EXPECT_TRUE(scan.found);
  EXPECT_THAT(scan.open_ports, ElementsAre(22, 8080));

  for (int fd : listeners) ::close(fd);
}

}  // namespace
}  // namespace kv::scanner
