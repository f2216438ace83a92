// A small site LAN made only of namespaces, for the network scanner: a bridge
// in a namespace of its own and, on it, the edge node and three devices in a
// /28. Two devices listen on TCP 22 and 8080, the third drops everything it
// is sent. Nothing links the LAN to the machine's own namespace, and the edge
// node has no route but the LAN's, so no probe can leave it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/netns.h"
#include "util/util.h"

namespace kv::testing {

// A TCP listener on every address of the calling thread's namespace, or -1.
inline int ListenTCP(uint16_t port) {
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

class ScanLan {
 public:
  static constexpr const char* kNetwork = "10.213.77.0/28";
  static constexpr const char* kEdge = "10.213.77.1";
  static constexpr const char* kDeviceA = "10.213.77.2";
  static constexpr const char* kDeviceB = "10.213.77.3";
  static constexpr const char* kSilent = "10.213.77.4";
  // Registered maker prefixes (IEEE MA-L), so the devices' makers are known.
  static constexpr const char* kMacA = "b8:27:eb:77:00:02";  // Raspberry Pi Foundation
  static constexpr const char* kMacB = "dc:a6:32:77:00:03";  // Raspberry Pi Trading Ltd
  static constexpr const char* kEdgeInterface = "lan0";
  static constexpr uint16_t kOpenPorts[] = {22, 8080};

  ScanLan() {
    ok_ = lan_.ok() && edge_.ok() && device_a_.ok() && device_b_.ok() && silent_.ok() && Build();
    if (!ok_) return;
    for (const NetNs* device : {&device_a_, &device_b_}) {
      device->Within([&] {
        for (const uint16_t port : kOpenPorts) listeners_.push_back(ListenTCP(port));
      });
    }
    for (const int fd : listeners_) ok_ = ok_ && fd >= 0;
  }
  ~ScanLan() {
    for (const int fd : listeners_) ::close(fd);
  }
  ScanLan(const ScanLan&) = delete;
  ScanLan& operator=(const ScanLan&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const NetNs& edge() const { return edge_; }
  const NetNs& device_b() const { return device_b_; }

 private:
  bool Build() {
    return Run(lan_, "ip link add br0 type bridge") &&
           // Probes to the discovery group reach every port, whoever joined it.
           Run(lan_, "ip link set br0 type bridge mcast_snooping 0") && Run(lan_, "ip link set br0 up") &&
           // The edge node speaks IPv4 only, so its output is simple to watch.
           Run(edge_, "sysctl -q -w net.ipv6.conf.all.disable_ipv6=1") &&
           Run(edge_, "sysctl -q -w net.ipv6.conf.default.disable_ipv6=1") &&
           Attach(edge_, "pe", kEdge, "52:54:00:77:00:01") &&
           Run(edge_, std::string("ip route add 224.0.0.0/4 dev ") + kEdgeInterface) &&
           Attach(device_a_, "pa", kDeviceA, kMacA) && Attach(device_b_, "pb", kDeviceB, kMacB) &&
           Attach(silent_, "ps", kSilent, "02:00:00:77:00:04") &&
           Run(silent_, "nft add table inet mute") &&
           Run(silent_, "nft add chain inet mute in { type filter hook input priority 0 ; policy drop ; }");
  }

  // A veth from the namespace (kEdgeInterface inside it) to a port of the bridge.
  bool Attach(const NetNs& ns, const std::string& port, const std::string& address, const std::string& mac) {
    const std::string iface = kEdgeInterface;
    return Run(ns, "ip link add " + iface + " type veth peer name " + port + " netns " + lan_.name()) &&
           Run(ns, "ip link set " + iface + " address " + mac) &&
           Run(ns, "ip addr add " + address + "/28 dev " + iface) && Run(ns, "ip link set " + iface + " up") &&
           Run(lan_, "ip link set " + port + " master br0") && Run(lan_, "ip link set " + port + " up");
  }

  bool Run(const NetNs& ns, const std::string& command) {
    std::vector<std::string> argv;
    for (const auto word : util::SplitFields(command)) argv.emplace_back(word);
    auto ran = ns.Exec(argv);
    if (!ran) error_ = ran.error().msg;
    return ran.has_value();
  }

  NetNs lan_{"slan"};
  NetNs edge_{"sedge"};
  NetNs device_a_{"sdeva"};
  NetNs device_b_{"sdevb"};
  NetNs silent_{"ssil"};
  std::vector<int> listeners_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace kv::testing
