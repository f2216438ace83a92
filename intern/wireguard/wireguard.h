// The WireGuard module: the devices' control client, the tunnel interface's
// life, its programming from the configuration, its start and stop, and the
// peer-statistics cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "models/models.h"
#include "util/util.h"

namespace kv::wireguard {

// ================================================================ control client
// Reads and configures WireGuard devices. A device served by the user-space
// implementation is reached through its UAPI socket <uapi_dir>/<name>.sock;
// any other through the kernel's generic netlink family "wireguard". Keys are
// standard Base64 texts on this face whatever the transport carries.

// A device as read back: its keys (empty private key = none set; the public
// key is derived from it), port, firewall mark and the statistics of each peer.
struct Device {
  std::string name;
  std::string private_key, public_key;
  int listen_port = 0;
  uint32_t fwmark = 0;
  std::vector<models::WgPeer> peers;
  bool operator==(const Device&) const = default;
};

// A change to one peer. Fields left unset keep the device's current value.
struct PeerConfig {
  std::string public_key;
  bool remove = false;       // remove the peer; the other fields are ignored
  bool update_only = false;  // change the peer only if it already exists
  std::optional<std::string> preshared_key;  // "" removes it
  std::optional<std::string> endpoint;       // "ip:port" or "[ipv6]:port", already resolved
  std::optional<std::chrono::seconds> persistent_keepalive;  // 0 turns it off
  bool replace_allowed_ips = false;
  std::vector<std::string> allowed_ips;  // CIDR, added (or the whole list when replacing)
  bool operator==(const PeerConfig&) const = default;
};

// A change to a device. Fields left unset keep the device's current value.
struct DeviceConfig {
  std::optional<std::string> private_key;  // "" removes it
  std::optional<int> listen_port;          // 0 picks a free port
  std::optional<uint32_t> fwmark;          // 0 clears it
  bool replace_peers = false;              // peers not listed are removed
  std::vector<PeerConfig> peers;
  bool operator==(const DeviceConfig&) const = default;
};

// One request/answer exchange on a generic netlink socket: the request is
// sent whole and every datagram of the answer is returned, up to and
// including the one that ends it (the acknowledgement, an error or the end
// of a dump). Tests put a fake kernel behind it.
class NetlinkConn {
 public:
  virtual ~NetlinkConn() = default;
  virtual util::Result<std::vector<std::vector<uint8_t>>> Exchange(const std::vector<uint8_t>& request) = 0;
};

struct ClientOptions {
  std::string uapi_dir = "/var/run/wireguard";
  // Opens the netlink connection on first need; unset opens the kernel's.
  std::function<util::Result<std::unique_ptr<NetlinkConn>>()> open_netlink;
  // Limit of each socket read or write.
  std::chrono::milliseconds timeout{5000};
};

// Not safe for use from several threads at once; give each thread its own.
class Client {
 public:
  // Never fails for want of a kernel module: netlink is opened on first need.
  static util::Result<Client> Open(ClientOptions options = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Every device with a UAPI socket that answers (stale sockets are skipped).
  util::Result<std::vector<wireguard::Device>> Devices();
  util::Result<wireguard::Device> Device(const std::string& name);
  // Whether the device is there and answers, without fetching its peers: a
  // user-space device is asked an empty "set", a kernel one looked up.
  bool DeviceAnswers(const std::string& name);
  util::Status ConfigureDevice(const std::string& name, const DeviceConfig& cfg);
  // Closes the netlink socket; the client opens it again when needed.
  void Close();

 private:
  explicit Client(ClientOptions options);
  std::string UapiPath(const std::string& name) const;
  util::Status EnsureNetlink();
  util::Result<wireguard::Device> NetlinkDevice(const std::string& name);
  util::Status NetlinkConfigure(const std::string& name, const DeviceConfig& cfg);

  ClientOptions options_;
  std::unique_ptr<NetlinkConn> netlink_;
  uint16_t family_ = 0;  // 0 until resolved
  uint32_t seq_ = 0;
};

// ================================================================ tunnel interface
// The implementation serving the tunnel: "kernel", "wireguard-go", or empty
// when neither works. Chosen once when the service starts.

inline constexpr std::string_view kKernelImplementation = "kernel";
inline constexpr std::string_view kUserspaceImplementation = "wireguard-go";
// The user-space program; it is given the interface name and returns once
// the interface exists. Debian's package installs it under its own name,
// which is used where the fixed path is missing.
inline constexpr std::string_view kUserspaceProgram = "/usr/bin/wireguard";
inline constexpr std::string_view kUserspacePackagedProgram = "/usr/bin/wireguard-go";
std::string UserspaceProgram();

// Probes with a throw-away interface "test"; "WireGuard is not installed"
// when neither the kernel nor the user-space program can make one.
util::Result<std::string> GetWgImplementation();
void SetWgImplementation(std::string choice);
// GetWgImplementation kept as the process's choice (empty, and logged, when
// it fails): what the service does once at start.
std::string ChooseWgImplementation();
std::string WgImplementation();

// `ip -o link show dev NAME` names exactly this interface.
bool WgInterfaceAvailable(const std::string& name);
// The rule it applies to the output: the second blank-separated piece,
// without its colons, is the name.
bool InterfaceShownAs(std::string_view ip_link_output, std::string_view name);
// Creates the interface when missing, then sets MTU 1420 and brings it up.
// Failures are printed or logged; the caller goes on either way.
void WgInterfaceUp(const std::string& name);
void WgInterfaceDown(const std::string& name);
// Gives the interface Wireguard.SecureIP when it has another address.
util::Status WGCheckAddress(const models::Config& cfg);
// Sets only the device's listen port (0, a free one, when not a number).
util::Status WGCheckPort(const models::Config& cfg);
// The LAN address with the device's port, "" when the host has no outbound address.
util::Result<std::string> GetLocalEndpoint(const std::string& name);

// ================================================================ tunnel configuration

inline constexpr std::string_view kDefaultHubHost = "hub.kalvesta.net";
inline constexpr std::string_view kDefaultHubKey = "Z8F7dLQGqDhEI65gIQ9FSk8enR5CpTm0E9fdUHY8+lA=";
// The central hub's host name and public key (settings KALVESTA_HUB_HOST and
// KALVESTA_HUB_KEY, or the defaults above).
std::string HubHost();
std::string HubKey();

// The stub file for the common WireGuard tools, written 0600 to
// /etc/kalvesta/kwg0.conf; a failure is logged and nothing else happens.
void BuildWGConfigFile(const models::Config& cfg);
std::string WGConfigStubText(const models::Config& cfg);
util::Status WriteWGConfigStub(const models::Config& cfg, const std::string& path);

// Programs the device's private key and its peers, the hub servers then the
// peers, as replacing all of them would, but sends only what differs from the
// device so that unchanged peers keep their sessions; a device that cannot be
// read gets the whole list. A bad key anywhere stops before the device is touched.
util::Status WGConfigUpdate(const models::Config& cfg);

// "host:port" → "ip:port" (a host name is looked up).
using Resolver = std::function<util::Result<std::string>(const std::string& host_port)>;
util::Result<std::string> ResolveUDPAddr(const std::string& host_port);
// A peer's keep-alive text in whole seconds: "25" → 25 s, "0" → none (leave
// the device's), "" → error.
util::Result<std::optional<std::chrono::seconds>> ParseKeepalive(std::string_view text);
// The request WGConfigUpdate sends, given the statistics cache and the time;
// a peer that handshook 70 seconds ago or less keeps the device's endpoint.
util::Result<DeviceConfig> BuildDeviceConfig(const models::Config& cfg, const models::WgPeerMap& cache,
                                             const util::Time& now, const Resolver& resolve);
// The smallest request that takes the device from `current` to the state
// `wanted` would leave it in: gone peers removed, new ones added, and of the
// others only the preshared key, endpoint, keep-alive or allowed networks
// that differ (the networks replaced whole, so they end in the wanted order).
// It never replaces all peers; the private key is sent only when it differs.
// An empty request (== DeviceConfig{}) means the device is as wanted. A
// wanted request the codec refuses, or a device whose texts do not read, is
// answered with `wanted` itself.
DeviceConfig DiffDeviceConfig(const DeviceConfig& wanted, const Device& current);
// Brings the device to the state `wanted` gives it with the difference
// above (nothing is sent when there is none), or with `wanted` itself when
// the device cannot be read.
util::Status ProgramDevice(Client& client, const std::string& name, const DeviceConfig& wanted);

// ================================================================ tunnel

// Brings the interface up and programs address, port, peers and routes from
// a copy of the configuration; sets the tunnel word. Never fails.
util::Status WireguardTunnelStart();
// Marks the peers not alive, deletes the interface, sets the tunnel word.
util::Status WireguardTunnelStop();
// The control client can read the device named WgInterface().
bool GetTunnelState();
// Adds the peers' missing routes on the interface, then deletes routes that
// no configured destination names (the keep set of the live record).
void WGRoutesUpdate(const models::Config& cfg);
// The keep set: the first hub server's AllowedIPs whole, then every
// comma-separated piece of every peer's; empty without a hub server.
std::vector<std::string> AllAllowedIPs(const models::Config& cfg);

// ================================================================ peer statistics cache
// One process-wide copy of the tunnel device's peers, keyed by the Base64
// public key. Entries are added or replaced by each refresh and never removed,
// so a peer that left the device keeps its last statistics.

// Refreshes at once and then once a second until stopped.
void MaintainWgPeerCache(std::stop_token stop);
// One refresh from the device named WgInterface(); a missing device or
// control client leaves the cache as it was.
void UpdateWgPeersCache();
// A private copy of every entry.
models::WgPeerMap GetWgPeersCache();
// The cached last handshake, or the zero time for a key not in the cache.
util::Time GetWgPeerLastHandshake(const std::string& public_key);

}  // namespace kv::wireguard
