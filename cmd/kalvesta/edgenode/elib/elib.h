// The edge node's library: the TCP and UDP relays of proxied forwards, and
// the tables that put words on devices and ports.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/util.h"

namespace kv::elib {

// ---------------------------------------------------------------- relays (proxy.cpp)

// A forward carried out in user space: the edge node listens on the forward's
// source port and relays every TCP connection, or every UDP client's
// datagrams, to the device through sockets of its own, so the device sees the
// edge node as its peer. All relays of the process share one event thread.

struct ProxyOptions {
  // A TCP connection to the device must be made within this time.
  std::chrono::milliseconds connect_timeout{5000};
  // A UDP exchange with no datagram either way for this long ends.
  std::chrono::milliseconds udp_idle_timeout{60000};
  // UDP exchanges open at once in one relay; datagrams of further clients
  // are dropped until one ends.
  std::size_t max_udp_exchanges = 1024;
};

// Datagrams are read into buffers of this size: longer ones are cut.
inline constexpr std::size_t kUdpDatagramLimit = 2048;

namespace detail {
class Listener;
struct Target;
}

// One listening relay.
class ProxyServer {
 public:
  explicit ProxyServer(ProxyOptions options = {});
  ~ProxyServer();  // stops it
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Listens on `server` ("0.0.0.0:10001"; port 0 lets the system choose)
  // for `protocol` ("tcp" or "udp") and relays to `target`
  // ("192.168.1.50:554"). Fails, serving nothing, when the address is taken
  // or either address is not "host:port".
  util::Status Start(const std::string& server, const std::string& target, const std::string& protocol);
  // Stops listening, so new connections are refused. TCP connections already
  // relayed go on until they end; UDP exchanges end, since their answers went
  // out through the listening socket.
  void Stop();

  bool Active() const { return active_; }
  const std::string& Protocol() const { return protocol_; }
  int Port() const { return port_; }  // the port bound
  const std::string& Server() const { return server_; }
  const std::string& Target() const { return target_; }

 private:
  // Hand the listening socket to the event thread, which accepts connections
  // (TCP) or reads datagrams (UDP) and relays them to the target.
  util::Status ServeTCP(util::UniqueFd listening, detail::Target target);
  util::Status ServeUDP(util::UniqueFd listening, detail::Target target);

  const ProxyOptions options_;
  std::atomic<bool> active_ = false;
  std::string protocol_;
  int port_ = 0;
  std::string server_;
  std::string target_;
  std::shared_ptr<detail::Listener> listener_;  // used on the event thread only
};

// The key of a relay in the process's table: "0.0.0.0:10001,tcp".
std::string ProxyKey(const std::string& server, const std::string& protocol);
// Starts the relay of (server, protocol) to target and records it under its
// key. A relay already recorded under that key is stopped and dropped first,
// so a later forward of the same port and protocol replaces the earlier one.
// A relay that cannot start is logged and not recorded.
util::Status EnableProxy(const std::string& server, const std::string& target, const std::string& protocol,
                         ProxyOptions options = {});
// Stops every recorded relay and empties the table (before the forwards are
// set up again).
void StopAllProxies();
// The relay recorded under the key, or null.
std::shared_ptr<const ProxyServer> FindProxy(const std::string& key);
std::vector<std::string> ProxyKeys();

// ---------------------------------------------------------------- device identification (identify.cpp)

// The hardware address of an IPv4 address: from the host's neighbour table
// (re-read from the kernel when the address is not in the copy held), else
// from the host's own interface whose first address it is. Lower-case byte
// pairs joined by ":"; empty when unknown. An entry the kernel is still
// resolving reads 00:00:00:00:00:00.
std::string LookupMAC(const std::string& ip);

// The organisation registered for the hardware address's maker prefix
// (IEEE MA-L), or "Unknown Vendor". Only colon-separated addresses of 17
// characters are recognised; letter case does not matter.
std::string LookupVendor(std::string_view mac);

// The service word of a well-known TCP port ("https" for 443 and 8443), or
// nothing; callers write "unknown" then.
std::optional<std::string_view> PortName(int port);

// ---------------------------------------------------------------- dependency checks (checks.cpp)

// What the "check" command reports on an edge node. Each check runs the
// host's own tools (lsmod, modprobe, nmap) or asks the WireGuard control
// interface; none of them changes anything but loading nftables modules.

// The kernel modules in the way of nftables forwarding: an error when lsmod
// fails, or when nftables is loaded beside the iptables masquerade or
// conntrack matches ("kernel has conflicting modules (xt_*)").
util::Status CheckDependencyKernelModules();
// The verdict on one lsmod listing, for tests.
util::Status KernelModulesVerdict(std::string_view lsmod_output);

// The nftables modules that port forwarding needs, loaded in this order.
inline constexpr std::string_view kNftModules[] = {"nft_nat", "nft_log", "nft_ct", "nft_masq", "nft_chain_nat"};
// Loads each module (modprobe; through sudo when not root) and checks that
// lsmod then lists each as a module of its own.
bool CheckDependencyNftables();
// Whether every module of kNftModules is the first word of a line of an
// lsmod listing; a name standing only in another module's "Used by" column
// does not count.
bool NftModulesListed(std::string_view lsmod_output);

// Whether the WireGuard control interface answers a device listing.
bool CheckDependencyWireguard();
// Whether "nmap -V" runs and exits 0.
bool CheckDependencyNmap();

// ---------------------------------------------------------------- the host's name in /etc/hosts (hosts.cpp)

// A host name as the hosts file and the resolver accept it: dot-separated
// labels of 1 to 63 letters, digits and hyphens, none starting or ending
// with a hyphen, 253 characters at most.
bool IsValidHostname(std::string_view name);
// The content with every line holding "127.0.1.1" replaced by
// "127.0.1.1\t<name>"; other lines stay byte for byte.
std::string WithLoopbackHostLine(std::string_view content, std::string_view name);
// Rewrites the file's 127.0.1.1 line for the name, in place (the file may be
// a bind mount), keeping its mode; a new file is made 0644. A name that is
// not a valid host name, and every failure, is logged and changes nothing.
void UpdateEtcHosts(const std::string& name, const std::string& path = "/etc/hosts");

}  // namespace kv::elib
