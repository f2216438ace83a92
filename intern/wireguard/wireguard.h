// The WireGuard module: the devices' control client (and, beside it, the
// tunnel's start and stop).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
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
};

// A change to a device. Fields left unset keep the device's current value.
struct DeviceConfig {
  std::optional<std::string> private_key;  // "" removes it
  std::optional<int> listen_port;          // 0 picks a free port
  std::optional<uint32_t> fwmark;          // 0 clears it
  bool replace_peers = false;              // peers not listed are removed
  std::vector<PeerConfig> peers;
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
