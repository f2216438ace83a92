// The real nmap scanning a namespace over a veth pair: the test listens on
// two of the fast list's ports inside one namespace and scans it from
// another, so no packet leaves namespaces the test made. The edge namespace
// has no route to the machine's DNS server, so nmap's own reverse lookup
// fails there after its retries (about 13 s) without sending anything.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scanner/scanner.h"
#include "support/netns.h"

namespace kv::scanner {
namespace {

using kv::testing::NetNs;
using ::testing::ElementsAre;

// A TCP listener on every address of the calling thread's namespace.
int Listen(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ScannerNetns, RealNmapReportsExactlyTheListeningPorts) {
  KV_REQUIRE_NETNS();
  NetNs device("scdev");
  NetNs edge("scedge");
  ASSERT_TRUE(device.ok() && edge.ok());
  ASSERT_TRUE(kv::testing::LinkNamespaces(device, "10.77.0.2/24", edge, "10.77.0.1/24"));

  std::vector<int> listeners;
  device.Within([&] {
    for (uint16_t port : {22, 8080}) listeners.push_back(Listen(port));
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
