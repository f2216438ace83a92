// Key and address conversions shared by both transports, and the checking
// of a DeviceConfig's texts before anything is sent.
#include <arpa/inet.h>
#include <sodium.h>
#include <sys/socket.h>

#include <charconv>

#include <fmt/format.h>

#include "logging/logging.h"
#include "wireguard/control_codec.h"

namespace kv::wireguard {
namespace {

void InitSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) logging::Fatal("libsodium could not be initialised");
}

}  // namespace

// ---------------------------------------------------------------- keys

util::Result<Key> KeyFromBase64(std::string_view text) {
  InitSodium();
  Key key{};
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != key.size() || end != text.data() + text.size())
    return util::Fail("invalid key: not 32 bytes of standard Base64");
  return key;
}

util::Result<Key> KeyFromHex(std::string_view text) {
  InitSodium();
  Key key{};
  size_t len = 0;
  const char* end = nullptr;
  if (text.size() != 2 * key.size() ||
      sodium_hex2bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, &end) != 0 ||
      len != key.size() || end != text.data() + text.size())
    return util::Fail("invalid key: not 64 hex digits");
  return key;
}

std::string KeyToBase64(const Key& key) {
  InitSodium();
  std::string out(sodium_base64_ENCODED_LEN(key.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the encoder's terminating zero
  return out;
}

std::string KeyToHex(const Key& key) {
  InitSodium();
  std::string out(2 * key.size() + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), key.data(), key.size());
  out.resize(out.size() - 1);
  return out;
}

bool IsZeroKey(const Key& key) { return sodium_is_zero(key.data(), key.size()) == 1; }

Key PublicKeyOf(const Key& private_key) {
  InitSodium();
  Key secret = private_key;
  secret[0] &= 248;
  secret[31] &= 127;
  secret[31] |= 64;
  Key pub{};
  crypto_scalarmult_base(pub.data(), secret.data());
  sodium_memzero(secret.data(), secret.size());
  return pub;
}

// ---------------------------------------------------------------- addresses

size_t IpAddr::Size() const { return family == AF_INET ? 4 : 16; }

std::string IpAddr::Text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, bytes.data(), buf, sizeof buf) == nullptr) return "";
  return buf;
}

std::string Endpoint::Text() const {
  return ip.family == AF_INET6 ? fmt::format("[{}]:{}", ip.Text(), port) : fmt::format("{}:{}", ip.Text(), port);
}

std::string Prefix::Text() const { return fmt::format("{}/{}", ip.Text(), bits); }

util::Result<IpAddr> ParseIp(std::string_view text) {
  const std::string zero_ended(text);  // inet_pton wants a terminated string
  IpAddr ip;
  if (::inet_pton(AF_INET, zero_ended.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
  } else if (::inet_pton(AF_INET6, zero_ended.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
  } else {
    return util::Fail(fmt::format("invalid IP address {:?}", text));
  }
  return ip;
}

util::Result<Endpoint> ParseEndpoint(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return util::Fail(fmt::format("invalid endpoint {:?}: no port", text));
  std::string_view host = text.substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto ip = ParseIp(host);
  const auto port = ParseNumber<uint16_t>(text.substr(colon + 1));
  // An IPv6 address must be bracketed, else its own colons make the port ambiguous.
  if (!ip || !port || (ip->family == AF_INET6) != bracketed)
    return util::Fail(fmt::format("invalid endpoint {:?}: want ip:port or [ipv6]:port", text));
  return Endpoint{*ip, *port};
}

util::Result<Prefix> ParsePrefix(std::string_view text) {
  const size_t slash = text.find('/');
  auto ip = ParseIp(text.substr(0, slash));
  if (!ip) return util::Fail(fmt::format("invalid allowed IP {:?}", text));
  const int full = static_cast<int>(ip->Size() * 8);
  if (slash == std::string_view::npos) return Prefix{*ip, static_cast<uint8_t>(full)};
  const auto bits = ParseNumber<uint8_t>(text.substr(slash + 1));
  if (!bits || *bits > full) return util::Fail(fmt::format("invalid allowed IP {:?}: bad prefix length", text));
  return Prefix{*ip, *bits};
}

// ---------------------------------------------------------------- checking a configuration

namespace {

// "" stands for "none", sent as the zero key.
util::Result<Key> KeyOrZero(const std::string& text) {
  if (text.empty()) return Key{};
  return KeyFromBase64(text);
}

util::Result<CheckedPeer> CheckPeer(const PeerConfig& peer) {
  CheckedPeer out;
  auto pub = KeyFromBase64(peer.public_key);
  if (!pub) return util::Wrap(fmt::format("peer {:?}: public key: ", peer.public_key), pub.error());
  out.public_key = *pub;
  // Formatted only on the way out: a sync checks every peer.
  const auto context = [&] { return fmt::format("peer {}: ", peer.public_key); };
  out.remove = peer.remove;
  out.update_only = peer.update_only;
  out.replace_allowed_ips = peer.replace_allowed_ips;
  if (peer.preshared_key) {
    auto psk = KeyOrZero(*peer.preshared_key);
    if (!psk) return util::Wrap(context() + "preshared key: ", psk.error());
    out.preshared_key = *psk;
  }
  if (peer.endpoint) {
    auto endpoint = ParseEndpoint(*peer.endpoint);
    if (!endpoint) return util::Wrap(context(), endpoint.error());
    out.endpoint = *endpoint;
  }
  if (peer.persistent_keepalive) {
    const auto sec = peer.persistent_keepalive->count();
    if (sec < 0 || sec > 65535)
      return util::Fail(fmt::format("{}persistent keep-alive {}s out of range 0..65535", context(), sec));
    out.keepalive_sec = static_cast<uint16_t>(sec);
  }
  for (const auto& text : peer.allowed_ips) {
    auto prefix = ParsePrefix(text);
    if (!prefix) return util::Wrap(context(), prefix.error());
    out.allowed_ips.push_back(*prefix);
  }
  return out;
}

}  // namespace

util::Result<CheckedConfig> CheckConfig(const DeviceConfig& cfg) {
  CheckedConfig out;
  if (cfg.private_key) {
    auto key = KeyOrZero(*cfg.private_key);
    if (!key) return util::Wrap("private key: ", key.error());
    out.private_key = *key;
  }
  if (cfg.listen_port) {
    if (*cfg.listen_port < 0 || *cfg.listen_port > 65535)
      return util::Fail(fmt::format("listen port {} out of range 0..65535", *cfg.listen_port));
    out.listen_port = static_cast<uint16_t>(*cfg.listen_port);
  }
  out.fwmark = cfg.fwmark;
  out.replace_peers = cfg.replace_peers;
  for (const auto& peer : cfg.peers) {
    auto checked = CheckPeer(peer);
    if (!checked) return std::unexpected(checked.error());
    out.peers.push_back(std::move(*checked));
  }
  return out;
}

}  // namespace kv::wireguard
