// The control client's wire forms, as pure functions on bytes: the UAPI text
// protocol and the generic netlink messages, plus the key and address
// conversions both share. The client and the tests use them.
#pragma once

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/util.h"
#include "wireguard/wireguard.h"

namespace kv::wireguard {

// A whole text as a number of type T, or nothing.
template <class T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------- keys and addresses

using Key = std::array<uint8_t, 32>;

util::Result<Key> KeyFromBase64(std::string_view text);
util::Result<Key> KeyFromHex(std::string_view text);  // exactly 64 hex digits
std::string KeyToBase64(const Key& key);
std::string KeyToHex(const Key& key);  // lower case
bool IsZeroKey(const Key& key);
// The Curve25519 public key of a private key (clamped as WireGuard does).
Key PublicKeyOf(const Key& private_key);

struct IpAddr {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};  // 4 used for AF_INET
  size_t Size() const;
  std::string Text() const;
  bool operator==(const IpAddr&) const = default;
};
// "ip:port" or "[ipv6]:port".
struct Endpoint {
  IpAddr ip;
  uint16_t port = 0;
  std::string Text() const;
  bool operator==(const Endpoint&) const = default;
};
struct Prefix {
  IpAddr ip;
  uint8_t bits = 0;
  std::string Text() const;  // "ip/bits"
  bool operator==(const Prefix&) const = default;
};
util::Result<IpAddr> ParseIp(std::string_view text);
util::Result<Endpoint> ParseEndpoint(std::string_view text);
util::Result<Prefix> ParsePrefix(std::string_view text);  // bare address = full length

// A DeviceConfig with every text checked and turned into bytes, so both
// transports refuse the same input with the same words.
struct CheckedPeer {
  Key public_key{};
  bool remove = false, update_only = false, replace_allowed_ips = false;
  std::optional<Key> preshared_key;  // zero key removes
  std::optional<Endpoint> endpoint;
  std::optional<uint16_t> keepalive_sec;
  std::vector<Prefix> allowed_ips;
};
struct CheckedConfig {
  std::optional<Key> private_key;  // zero key removes
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;
  bool replace_peers = false;
  std::vector<CheckedPeer> peers;
};
util::Result<CheckedConfig> CheckConfig(const DeviceConfig& cfg);

// ---------------------------------------------------------------- UAPI text protocol

namespace uapi {

// Longest line accepted in an answer, and longest answer read from a socket.
inline constexpr size_t kMaxLine = 4096;
inline constexpr size_t kMaxReply = 64u << 20;

inline constexpr std::string_view kGetRequest = "get=1\n\n";
// Changes nothing and is answered "errno=0": proof that a device answers.
inline constexpr std::string_view kEmptySetRequest = "set=1\n\n";
// "set=1\n", the key=value lines, then the blank line.
util::Result<std::string> EncodeSet(const DeviceConfig& cfg);
// A "get=1" answer; the device's name is not in it and is given.
util::Result<Device> DecodeGet(std::string_view reply, const std::string& name);
// A "set=1" answer: "errno=0\n\n" is success.
util::Status DecodeSet(std::string_view reply);

// Sends the request on the unix socket and reads the answer up to its blank line.
util::Result<std::string> Exchange(const std::string& socket_path, std::string_view request,
                                   std::chrono::milliseconds timeout);

}  // namespace uapi

// ---------------------------------------------------------------- generic netlink

namespace genl {

using Bytes = std::vector<uint8_t>;

// The size of one request message (libmnl's socket buffer size).
size_t DefaultMessageSize();

Bytes EncodeGetFamily(uint32_t seq);
// The family id of "wireguard"; a missing family is its own clean error.
util::Result<uint16_t> DecodeGetFamily(const std::vector<Bytes>& answer);

Bytes EncodeGetDevice(uint16_t family, uint32_t seq, std::string_view name);
// The dump's messages merged into one device (a peer may continue in the
// next message with more allowed IPs).
util::Result<Device> DecodeGetDevice(const std::vector<Bytes>& answer);

// One or more messages, each at most max_message bytes: the device's own
// fields go in the first, the peers (and a long allowed IP list) continue in
// the next. Sequence numbers count up from first_seq.
util::Result<std::vector<Bytes>> EncodeSetDevice(uint16_t family, uint32_t first_seq, std::string_view name,
                                                 const DeviceConfig& cfg, size_t max_message = DefaultMessageSize());
// The acknowledgement of a request; a kernel error becomes its errno text.
util::Status DecodeAck(const std::vector<Bytes>& answer);

// True when the datagram holds the message that ends the answer to seq.
bool EndsAnswer(const Bytes& datagram, uint32_t seq);

// The kernel's generic netlink socket.
util::Result<std::unique_ptr<NetlinkConn>> OpenKernelConn(std::chrono::milliseconds timeout);

}  // namespace genl

}  // namespace kv::wireguard
