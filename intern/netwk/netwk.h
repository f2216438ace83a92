// What the agent asks of the host's own network: its addresses and hardware
// addresses, the default route, gateway and name server, whether the internet
// answers, and the few changes it makes with `ip` (addresses and routes on the
// tunnel interface). Every operation is stateless; nothing is cached.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/models.h"
#include "util/util.h"

namespace kv::netwk {

// ---------------------------------------------------------------- records

// One IPv4 address line of `ip -4 -o addr show`, all fields text.
struct IPInterface {
  std::string Name;     // eth0
  std::string CIDR;     // 192.168.1.10/24, as `ip` prints it
  std::string IP;       // before the "/"
  std::string Prefix;   // after the "/"
  std::string Network;  // the same text as CIDR
  std::string Type;     // "loopback", "alias", "wireguard" or "primary"
  bool operator==(const IPInterface&) const = default;
};

// An IP network with its host bits cleared.
struct IPNet {
  std::vector<uint8_t> ip;  // 4 bytes (IPv4) or 16 bytes (IPv6)
  int prefix_len = 0;
  // "10.1.2.0/24", "fd00::/64".
  std::string String() const;
  bool operator==(const IPNet&) const = default;
};

// The interface that carries the default route; a part not found is empty.
struct DefaultInterface {
  std::string name;
  std::string mac;
  std::string address;  // first address of the interface, with prefix
};

// Outcome of switching IPv4 forwarding: the state the command reported and
// the command's error, if any (both are meaningful together).
struct Forwarding {
  bool on = false;
  std::optional<util::Error> error;
};

// What GetSenderIP needs of a web request.
struct SenderRequest {
  std::vector<std::pair<std::string, std::string>> headers;  // names in any case
  std::string remote_addr;                                    // host:port
};

// ---------------------------------------------------------------- interfaces

struct InterfaceAddress {
  std::vector<uint8_t> ip, mask;  // 4 bytes (IPv4) or 16 bytes (IPv6) each
};

// One interface as the kernel lists it.
struct HostInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::string mac;  // empty when the interface has no hardware address
  std::vector<InterfaceAddress> addresses;  // IPv4 and IPv6, in the kernel's order
};

// Every interface of the calling thread's network namespace.
util::Result<std::vector<HostInterface>> ListInterfaces();

// First IPv4 address of the interface, without prefix.
util::Result<std::string> GetAddress(const std::string& iface);
// Local IPv4 address the host would use toward the internet; empty when the
// route cannot be learned. No packet is sent.
std::string GetAddressOutbound();
// Hardware addresses of all interfaces in the system's order, skipping
// interfaces without one.
util::Result<std::vector<std::string>> GetMACs();
std::string GetMAC();  // first of GetMACs, empty when none
util::Result<std::vector<std::string>> GetMacAddrs();  // twin of GetMACs
std::string GetMacAddr();                              // twin of GetMAC

// `ip -4 addr add|del dev IFACE ADDRESS`; failures are logged or printed, never returned.
void AddAddress(const std::string& iface, const std::string& address);
void DeleteAddress(const std::string& iface, const std::string& address);
// `/usr/sbin/sysctl -w net.ipv4.ip_forward=1|0`.
Forwarding ForwardingSet(bool on);

// ---------------------------------------------------------------- default route

bool IsDefaultRoute();
// Checks IsDefaultRoute up to attempts + 1 times, one second apart.
bool WaitForNetwork(int attempts);
util::Result<std::string> GetDefaultInterfaceName();
std::string IPRouteShowDefaultInterface();  // empty when not found
DefaultInterface GetDefaultInterface();
std::string GetDefaultIP();
// Network address and prefix length of the default interface's first address.
std::pair<std::string, std::string> GetDefaultNetwork();
std::string GetDefaultGateway();
std::string GetDNS();  // from /etc/resolv.conf
std::string GetSenderIP(const SenderRequest& request);

// ---------------------------------------------------------------- address lists

// Every IPv4 address line of the interface (all interfaces when empty).
std::vector<IPInterface> IPAddrShow(const std::string& iface);
util::Result<IPNet> ParseCIDRtoIPNet(std::string_view text);
// Comma-separated addresses or networks; bare addresses count as /32, pieces
// that do not parse are dropped.
std::vector<IPNet> ParseIPList(std::string_view text);
// Host addresses of an IPv4 network, without its first and last address.
std::vector<std::string> IPsFromCIDR(std::string_view cidr);
uint32_t IPtoInt(std::string_view address);  // 0 when not IPv4
// True for a dotted-decimal IPv4 address (four numbers 0-255, no leading
// zeros, nothing else): the only form an address from outside may take
// where it becomes a command-line argument or a file name.
bool IsDottedIPv4(std::string_view address);

// ---------------------------------------------------------------- routes on an interface

// Destinations (address/prefix) of the main-table IPv4 routes leaving through
// the interface, read through rtnetlink; the default route is not listed.
util::Result<std::vector<std::string>> IPRoutesByIface(const std::string& iface);
bool IPRouteExists(const std::string& iface, const std::string& destination);
// `ip route list dev <iface>` as printed, to test many destinations against
// one listing with RouteListHas instead of a listing each.
util::Result<std::string> IPRouteList(const std::string& iface);
void IPRouteAdd(const std::string& iface, const std::string& destination);
void IPRouteDelete(const std::string& iface, const std::string& destination);

// ---------------------------------------------------------------- internet test

// HEAD to each probe of KALVESTA_INTERNET_PROBES in turn (one second each);
// yes at the first answer 200.
bool IsInternetUp();
bool IsInternetUp(const std::vector<std::string>& probe_urls);
inline constexpr std::string_view kDefaultInternetProbes =
    "http://1.1.1.1,http://208.67.222.222,http://example.com/";
// The probe list of the setting (or the default), split at "," and trimmed.
std::vector<std::string> InternetProbes();

// ---------------------------------------------------------------- HTTP

struct HTTPResponse {
  int status = 0;
  std::string body;
  std::string location;  // the Location header, for redirects
};
// The extra certificate bundle of the KALVESTA_CA_FILE setting ("" = the
// system's trusted roots only), used for every HTTPS exchange.
std::string CAFile();
// A central server's base URL as the configuration keeps it: http or https,
// a host, an optional port and path, without blanks, query or fragment; the
// trailing "/"s are dropped. Else why the text is none.
util::Result<std::string> ParseServerURL(std::string_view text);
// One POST whose whole exchange fits in the limit; any status is an answer.
util::Result<HTTPResponse> HTTPPost(const std::string& url, const std::string& body,
                                    const std::vector<std::string>& headers, std::chrono::milliseconds limit);
// One HEAD; any status is an answer.
util::Result<HTTPResponse> HTTPHead(const std::string& url, std::chrono::milliseconds limit);
// One GET: the body of a 200 answer; "executing request: ..." on a transport
// failure or timeout, "non-200 status code: N" otherwise.
util::Result<std::string> HTTPGetWithTimeout(const std::string& url, std::chrono::milliseconds limit);

// ---------------------------------------------------------------- peer reachability

inline constexpr int kHostIDPort = 51820;  // TCP: the host identity server
inline constexpr int kNodeIDPort = 3997;   // TCP: the node identity server
inline constexpr std::chrono::milliseconds kProbeLimit{250};

// Where the probes knock and how long they wait; the agent uses the
// defaults, tests point the ports at servers of their own.
struct ProbeOptions {
  int host_id_port = kHostIDPort;
  int node_id_port = kNodeIDPort;
  // The whole HTTP exchange; for the call: the connect, then as long again
  // for the reply.
  std::chrono::milliseconds limit = kProbeLimit;
  // Sockets open at once; 0: as many as the descriptor limit leaves free.
  std::size_t max_in_flight = 0;
};

// The first blank-separated piece of the answer of the host identity server
// at address (its GUID) when it carries the greeting, else the whole body.
util::Result<std::string> IdentifyRemoteHost(const std::string& address, const ProbeOptions& options = {});
// "IdServer.Identify" with {"Arg": arg} at address: the reply's "MACs" text.
util::Result<std::string> IdentifyRemoteHostRPC(const std::string& address, const std::string& arg,
                                                const ProbeOptions& options = {});

struct Reachability {
  bool reachable = false;  // the LAN or the mesh address answered as the peer
  bool local = false;      // the LAN address answered as the peer
  bool operator==(const Reachability&) const = default;
};
// Both identity probes on the peer's LocalIP and SecureIP at once; a peer
// without either address is neither, without probing.
Reachability IsHostReachable(const models::Peer& peer, const ProbeOptions& options = {});

// Both maps keyed by the peer's public key.
struct ReachableMaps {
  std::map<std::string, bool> reachable, local;
};
// Probes every peer at once (LAN and mesh address, HTTP and RPC identity)
// from event loops on the calling thread and at most three helpers: a pass
// costs sockets, not a thread per probe. Of peers sharing a public key, the
// last one in the list counts.
ReachableMaps ReachableHostMap(const std::vector<models::Peer>& peers, const ProbeOptions& options = {});

// Where an identity server listens, when it stops and what it answers.
struct IdentityServerOptions {
  std::string address = "0.0.0.0";
  int port = 0;  // 0: a free port, told to on_listening
  std::stop_token stop;
  // Called once the port is bound and listening, with its number.
  std::function<void(int port)> on_listening;
  // What the servers answer; empty: the node's configured GUID, its MAC list.
  std::function<std::string()> guid;
  std::function<util::Result<std::string>()> macs;
  // Told the address of each caller answered (an HTTP request, an
  // "IdServer.Identify" call), on the server's own thread: it must return
  // at once. Empty: nobody is told.
  std::function<void(const std::string& address)> on_caller;
};

// "<guid> Hello Kalvesta!\n", the host identity server's answer.
std::string HostIDReply(const std::string& guid);
// HTTP on TCP 51820 of every IPv4 address, answering "<GUID> Hello Kalvesta!\n";
// a port that cannot be served ends the process with status 1.
void HostIDServer();
// The same on the options' address; returns only once stop is requested.
void HostIDServer(const IdentityServerOptions& options);
// The call model on TCP 3997 with "IdServer.Identify" answering the node's
// MAC list; returns when it stops serving (SIGINT/SIGTERM).
void NodeIDServer();
// The same on the options' address; also returns once stop is requested.
void NodeIDServer(const IdentityServerOptions& options);

// ---------------------------------------------------------------- pure rules, for tests

// Text renderings: dotted decimal for IPv4 (also a 16-byte IPv4-mapped
// address), the standard form for IPv6; lower-case "aa:bb:..." for hardware.
std::string FormatIP(std::span<const uint8_t> bytes);
std::string FormatMAC(std::span<const uint8_t> bytes);
// Network text (host bits cleared) and prefix length ("0" for a mask that is
// not a run of leading ones); the mask has as many bytes as the address.
std::pair<std::string, std::string> NetworkOf(std::span<const uint8_t> ip, std::span<const uint8_t> mask);

// Parsers of `ip`, sysctl and resolv.conf output.
std::vector<IPInterface> ParseIPAddrShow(std::string_view output);
util::Result<std::string> ParseDefaultInterfaceName(std::string_view output);
std::string ParseRouteShowDefaultInterface(std::string_view output);
std::string ParseDefaultGateway(std::string_view output);
// A line of `ip route list` output starts with the destination (an address
// stands for its /32).
bool RouteListHas(std::string_view output, std::string_view destination);
bool ParseForwarding(std::string_view output);
std::string ParseDNS(std::string_view resolv_conf);
std::string GetDNSFrom(const std::string& resolv_conf_path);

// WaitForNetwork with its check and its one-second pause supplied.
bool WaitForNetworkWith(int attempts, const std::function<bool()>& network_up, const std::function<void()>& pause);

}  // namespace kv::netwk
