// The kernel's generic netlink family "wireguard", through libmnl: family
// lookup, the device dump and the set-device requests, as bytes.
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "wireguard/control_codec.h"

namespace kv::wireguard::genl {
namespace {

// Large enough for any message a dump sends in one datagram.
constexpr size_t kReceiveSize = 32768;
constexpr size_t kMaxAnswer = 64u << 20;

nlmsghdr* StartMessage(Bytes& buf, uint16_t type, uint16_t flags, uint32_t seq, uint8_t cmd, uint8_t version) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  nlh->nlmsg_seq = seq;
  auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  genl->cmd = cmd;
  genl->version = version;
  return nlh;
}

Bytes Finish(Bytes buf, const nlmsghdr* nlh) {
  buf.resize(nlh->nlmsg_len);
  return buf;
}

// ---------------------------------------------------------------- walking answers

using MessageFn = std::function<util::Status(const nlmsghdr*)>;

// Whether a whole message lies in the len bytes at nlh, checked before libmnl
// steps over it: libmnl compares the length as a signed int, so a length of
// 2^31 or more would pass its check, and one near 2^32 aligns to zero.
bool WholeMessage(const nlmsghdr* nlh, int len) {
  return len >= static_cast<int>(sizeof(nlmsghdr)) && nlh->nlmsg_len >= sizeof(nlmsghdr) &&
         nlh->nlmsg_len <= static_cast<unsigned>(len) && mnl_nlmsg_ok(nlh, len);
}

// A datagram's length as libmnl takes it; none from the kernel comes near
// the limit, and a larger one is read as holding nothing whole.
int DatagramLength(const Bytes& datagram) {
  return datagram.size() > static_cast<size_t>(INT_MAX) ? 0 : static_cast<int>(datagram.size());
}

constexpr int kMaxErrno = 4095;

// Calls on_message for each data message of the answer up to its end. A
// kernel error ends the walk with its errno text, and its errno in *kernel_errno.
util::Status Walk(const std::vector<Bytes>& answer, const MessageFn& on_message, int* kernel_errno = nullptr) {
  for (const auto& datagram : answer) {
    auto* nlh = reinterpret_cast<const nlmsghdr*>(datagram.data());
    int len = DatagramLength(datagram);
    for (; WholeMessage(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
      if (nlh->nlmsg_type == NLMSG_DONE) return {};
      if (nlh->nlmsg_type == NLMSG_ERROR) {
        if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr)) return util::Fail("netlink: short error message");
        const int code = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh))->error;
        if (code == 0) return {};  // the acknowledgement
        // The kernel sends an errno negated; anything else (INT_MIN would
        // not even negate) is no error code at all.
        if (code > 0 || code < -kMaxErrno) return util::Fail("netlink: error message with an invalid code");
        const int err = -code;
        if (kernel_errno != nullptr) *kernel_errno = err;
        return util::Fail(util::ErrnoText(err));
      }
      if (nlh->nlmsg_type < NLMSG_MIN_TYPE) continue;  // NOOP, OVERRUN
      if (auto done = on_message(nlh); !done) return done;
    }
    if (len != 0) return util::Fail("netlink: malformed message");
  }
  return util::Fail("netlink: answer ends before its end message");
}

// The attributes in [start, start+len), stopping at the first malformed one.
util::Status ForEachAttr(const void* start, size_t len, const std::function<util::Status(const nlattr*)>& fn) {
  auto* attr = static_cast<const nlattr*>(start);
  const auto* end = static_cast<const char*>(start) + len;
  while (reinterpret_cast<const char*>(attr) < end) {
    const int rest = static_cast<int>(end - reinterpret_cast<const char*>(attr));
    if (!mnl_attr_ok(attr, rest)) return util::Fail("netlink: malformed attribute");
    if (auto done = fn(attr); !done) return done;
    attr = mnl_attr_next(attr);
  }
  return {};
}

util::Status ForEachNested(const nlattr* nest, const std::function<util::Status(const nlattr*)>& fn) {
  return ForEachAttr(mnl_attr_get_payload(nest), mnl_attr_get_payload_len(nest), fn);
}

// The message's attributes after its generic netlink header.
util::Status ForEachMessageAttr(const nlmsghdr* nlh, const std::function<util::Status(const nlattr*)>& fn) {
  const size_t len = mnl_nlmsg_get_payload_len(nlh);
  if (len < GENL_HDRLEN) return util::Fail("netlink: message without generic header");
  return ForEachAttr(static_cast<const char*>(mnl_nlmsg_get_payload(nlh)) + GENL_HDRLEN, len - GENL_HDRLEN, fn);
}

util::Status WantSize(const nlattr* attr, size_t size, std::string_view what) {
  if (mnl_attr_get_payload_len(attr) != size)
    return util::Fail(fmt::format("netlink: {} of {} bytes, want {}", what, mnl_attr_get_payload_len(attr), size));
  return {};
}

template <class T>
util::Result<T> Fixed(const nlattr* attr, std::string_view what) {
  if (auto ok = WantSize(attr, sizeof(T), what); !ok) return std::unexpected(ok.error());
  T value;
  std::memcpy(&value, mnl_attr_get_payload(attr), sizeof(T));
  return value;
}

// ---------------------------------------------------------------- decoding a device

util::Result<Endpoint> DecodeEndpoint(const nlattr* attr) {
  const size_t len = mnl_attr_get_payload_len(attr);
  const void* data = mnl_attr_get_payload(attr);
  sa_family_t family = 0;
  if (len >= sizeof family) std::memcpy(&family, data, sizeof family);
  Endpoint ep;
  if (family == AF_INET && len == sizeof(sockaddr_in)) {
    sockaddr_in sin;
    std::memcpy(&sin, data, sizeof sin);
    ep.ip.family = AF_INET;
    std::memcpy(ep.ip.bytes.data(), &sin.sin_addr, 4);
    ep.port = ntohs(sin.sin_port);
  } else if (family == AF_INET6 && len == sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, data, sizeof sin6);
    ep.ip.family = AF_INET6;
    std::memcpy(ep.ip.bytes.data(), &sin6.sin6_addr, 16);
    ep.port = ntohs(sin6.sin6_port);
  } else {
    return util::Fail(fmt::format("netlink: endpoint of family {} and {} bytes", family, len));
  }
  return ep;
}

util::Result<Prefix> DecodeAllowedIp(const nlattr* nest) {
  Prefix prefix;
  const nlattr* addr = nullptr;
  bool has_bits = false;
  auto done = ForEachNested(nest, [&](const nlattr* a) -> util::Status {
    switch (mnl_attr_get_type(a)) {
      case WGALLOWEDIP_A_FAMILY: {
        auto family = Fixed<uint16_t>(a, "allowed IP family");
        if (!family) return std::unexpected(family.error());
        prefix.ip.family = *family;
        break;
      }
      case WGALLOWEDIP_A_IPADDR: addr = a; break;
      case WGALLOWEDIP_A_CIDR_MASK: {
        auto bits = Fixed<uint8_t>(a, "allowed IP prefix length");
        if (!bits) return std::unexpected(bits.error());
        prefix.bits = *bits;
        has_bits = true;
        break;
      }
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  if ((prefix.ip.family != AF_INET && prefix.ip.family != AF_INET6) || addr == nullptr || !has_bits ||
      prefix.bits > prefix.ip.Size() * 8)
    return util::Fail("netlink: incomplete or invalid allowed IP");
  if (auto ok = WantSize(addr, prefix.ip.Size(), "allowed IP address"); !ok) return std::unexpected(ok.error());
  std::memcpy(prefix.ip.bytes.data(), mnl_attr_get_payload(addr), prefix.ip.Size());
  return prefix;
}

util::Status DecodeAllowedIps(const nlattr* nest, models::WgPeer& peer) {
  return ForEachNested(nest, [&](const nlattr* a) -> util::Status {
    auto prefix = DecodeAllowedIp(a);
    if (!prefix) return std::unexpected(prefix.error());
    peer.AllowedIPs.push_back(prefix->Text());
    return {};
  });
}

util::Result<Key> KeyAttr(const nlattr* a, std::string_view what) {
  auto key = Fixed<Key>(a, what);
  if (!key) return std::unexpected(key.error());
  return *key;
}

util::Status DecodePeerAttr(const nlattr* a, models::WgPeer& peer) {
  switch (mnl_attr_get_type(a)) {
    case WGPEER_A_PUBLIC_KEY: {
      auto key = KeyAttr(a, "peer public key");
      if (!key) return std::unexpected(key.error());
      peer.PublicKey = KeyToBase64(*key);
      break;
    }
    case WGPEER_A_PRESHARED_KEY: {
      auto key = KeyAttr(a, "preshared key");
      if (!key) return std::unexpected(key.error());
      peer.PresharedKey = IsZeroKey(*key) ? "" : KeyToBase64(*key);
      break;
    }
    case WGPEER_A_ENDPOINT: {
      auto ep = DecodeEndpoint(a);
      if (!ep) return std::unexpected(ep.error());
      peer.Endpoint = ep->Text();
      break;
    }
    case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL: {
      auto sec = Fixed<uint16_t>(a, "keep-alive interval");
      if (!sec) return std::unexpected(sec.error());
      peer.PersistentKeepaliveInterval = int64_t{*sec} * 1'000'000'000;
      break;
    }
    case WGPEER_A_LAST_HANDSHAKE_TIME: {
      auto ts = Fixed<__kernel_timespec>(a, "handshake time");
      if (!ts) return std::unexpected(ts.error());
      if (ts->tv_nsec < 0 || ts->tv_nsec > 999'999'999) return util::Fail("netlink: handshake nanoseconds out of range");
      if (ts->tv_sec != 0 || ts->tv_nsec != 0)
        peer.LastHandshakeTime = util::Time::FromUnix(ts->tv_sec, static_cast<int32_t>(ts->tv_nsec));
      break;
    }
    case WGPEER_A_RX_BYTES:
    case WGPEER_A_TX_BYTES: {
      auto n = Fixed<uint64_t>(a, "byte count");
      if (!n) return std::unexpected(n.error());
      (mnl_attr_get_type(a) == WGPEER_A_RX_BYTES ? peer.ReceiveBytes : peer.TransmitBytes) = static_cast<int64_t>(*n);
      break;
    }
    case WGPEER_A_PROTOCOL_VERSION: {
      auto v = Fixed<uint32_t>(a, "protocol version");
      if (!v) return std::unexpected(v.error());
      peer.ProtocolVersion = *v;
      break;
    }
    case WGPEER_A_ALLOWEDIPS: return DecodeAllowedIps(a, peer);
  }
  return {};
}

// Adds the peers of one message; the first may continue the last one of the
// message before (the kernel splits a long allowed IP list that way).
util::Status DecodePeers(const nlattr* nest, Device& dev) {
  bool first = true;
  return ForEachNested(nest, [&](const nlattr* a) -> util::Status {
    models::WgPeer peer;
    if (auto done = ForEachNested(a, [&](const nlattr* pa) { return DecodePeerAttr(pa, peer); }); !done) return done;
    if (peer.PublicKey.empty()) return util::Fail("netlink: peer without public key");
    const bool continues = first && !dev.peers.empty() && dev.peers.back().PublicKey == peer.PublicKey;
    first = false;
    if (continues) {
      auto& ips = dev.peers.back().AllowedIPs;
      ips.insert(ips.end(), peer.AllowedIPs.begin(), peer.AllowedIPs.end());
    } else {
      dev.peers.push_back(std::move(peer));
    }
    return {};
  });
}

util::Status DecodeDeviceAttr(const nlattr* a, Device& dev) {
  switch (mnl_attr_get_type(a)) {
    case WGDEVICE_A_IFNAME: {
      const auto* text = static_cast<const char*>(mnl_attr_get_payload(a));
      dev.name.assign(text, strnlen(text, mnl_attr_get_payload_len(a)));
      break;
    }
    case WGDEVICE_A_PRIVATE_KEY:
    case WGDEVICE_A_PUBLIC_KEY: {
      auto key = KeyAttr(a, "device key");
      if (!key) return std::unexpected(key.error());
      const std::string text = IsZeroKey(*key) ? "" : KeyToBase64(*key);
      (mnl_attr_get_type(a) == WGDEVICE_A_PRIVATE_KEY ? dev.private_key : dev.public_key) = text;
      break;
    }
    case WGDEVICE_A_LISTEN_PORT: {
      auto port = Fixed<uint16_t>(a, "listen port");
      if (!port) return std::unexpected(port.error());
      dev.listen_port = *port;
      break;
    }
    case WGDEVICE_A_FWMARK: {
      auto mark = Fixed<uint32_t>(a, "firewall mark");
      if (!mark) return std::unexpected(mark.error());
      dev.fwmark = *mark;
      break;
    }
    case WGDEVICE_A_PEERS: return DecodePeers(a, dev);
  }
  return {};
}

// ---------------------------------------------------------------- encoding a configuration

bool PutEndpoint(nlmsghdr* nlh, size_t size, const Endpoint& ep) {
  if (ep.ip.family == AF_INET) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(ep.port);
    std::memcpy(&sin.sin_addr, ep.ip.bytes.data(), 4);
    return mnl_attr_put_check(nlh, size, WGPEER_A_ENDPOINT, sizeof sin, &sin);
  }
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(ep.port);
  std::memcpy(&sin6.sin6_addr, ep.ip.bytes.data(), 16);
  return mnl_attr_put_check(nlh, size, WGPEER_A_ENDPOINT, sizeof sin6, &sin6);
}

// The peer's own fields, sent with the first part of the peer only.
bool PutPeerFields(nlmsghdr* nlh, size_t size, const CheckedPeer& peer) {
  uint32_t flags = 0;
  if (peer.remove) flags |= WGPEER_F_REMOVE_ME;
  if (peer.update_only) flags |= WGPEER_F_UPDATE_ONLY;
  if (peer.replace_allowed_ips) flags |= WGPEER_F_REPLACE_ALLOWEDIPS;
  if (flags != 0 && !mnl_attr_put_u32_check(nlh, size, WGPEER_A_FLAGS, flags)) return false;
  if (peer.remove) return true;
  if (peer.preshared_key &&
      !mnl_attr_put_check(nlh, size, WGPEER_A_PRESHARED_KEY, peer.preshared_key->size(), peer.preshared_key->data()))
    return false;
  if (peer.endpoint && !PutEndpoint(nlh, size, *peer.endpoint)) return false;
  if (peer.keepalive_sec &&
      !mnl_attr_put_u16_check(nlh, size, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, *peer.keepalive_sec))
    return false;
  return true;
}

bool PutAllowedIp(nlmsghdr* nlh, size_t size, const Prefix& prefix) {
  nlattr* nest = mnl_attr_nest_start_check(nlh, size, 0);
  if (nest == nullptr) return false;
  if (!mnl_attr_put_u16_check(nlh, size, WGALLOWEDIP_A_FAMILY, static_cast<uint16_t>(prefix.ip.family)) ||
      !mnl_attr_put_check(nlh, size, WGALLOWEDIP_A_IPADDR, prefix.ip.Size(), prefix.ip.bytes.data()) ||
      !mnl_attr_put_u8_check(nlh, size, WGALLOWEDIP_A_CIDR_MASK, prefix.bits)) {
    mnl_attr_nest_cancel(nlh, nest);
    return false;
  }
  mnl_attr_nest_end(nlh, nest);
  return true;
}

// Where the encoding stands: the next peer and the next of its allowed IPs.
struct Cursor {
  size_t peer = 0, ip = 0;
  bool operator==(const Cursor&) const = default;
};

// Puts as much of one peer as fits; false when not even its start fits.
bool PutPeerPart(nlmsghdr* nlh, size_t size, const CheckedPeer& peer, Cursor& at) {
  nlattr* nest = mnl_attr_nest_start_check(nlh, size, 0);
  if (nest == nullptr) return false;
  const bool fresh = at.ip == 0;
  if (!mnl_attr_put_check(nlh, size, WGPEER_A_PUBLIC_KEY, peer.public_key.size(), peer.public_key.data()) ||
      (fresh && !PutPeerFields(nlh, size, peer))) {
    mnl_attr_nest_cancel(nlh, nest);
    return false;
  }
  const size_t ip_start = at.ip;
  if (!peer.remove && at.ip < peer.allowed_ips.size()) {
    nlattr* ips = mnl_attr_nest_start_check(nlh, size, WGPEER_A_ALLOWEDIPS);
    while (ips != nullptr && at.ip < peer.allowed_ips.size() && PutAllowedIp(nlh, size, peer.allowed_ips[at.ip])) ++at.ip;
    if (ips == nullptr || at.ip == ip_start) {  // not one address fits: the peer waits for the next message
      mnl_attr_nest_cancel(nlh, nest);
      return false;
    }
    mnl_attr_nest_end(nlh, ips);
  }
  mnl_attr_nest_end(nlh, nest);
  return true;
}

// Adds peers from `at` on until the message is full.
void PutPeers(nlmsghdr* nlh, size_t size, const std::vector<CheckedPeer>& peers, Cursor& at) {
  nlattr* nest = mnl_attr_nest_start_check(nlh, size, WGDEVICE_A_PEERS);
  if (nest == nullptr) return;
  const Cursor start = at;
  while (at.peer < peers.size() && PutPeerPart(nlh, size, peers[at.peer], at)) {
    if (!peers[at.peer].remove && at.ip < peers[at.peer].allowed_ips.size()) break;  // the rest goes next
    ++at.peer;
    at.ip = 0;
  }
  if (at == start) {
    mnl_attr_nest_cancel(nlh, nest);
    return;
  }
  mnl_attr_nest_end(nlh, nest);
}

bool PutDeviceFields(nlmsghdr* nlh, size_t size, const CheckedConfig& cfg) {
  if (cfg.private_key &&
      !mnl_attr_put_check(nlh, size, WGDEVICE_A_PRIVATE_KEY, cfg.private_key->size(), cfg.private_key->data()))
    return false;
  if (cfg.listen_port && !mnl_attr_put_u16_check(nlh, size, WGDEVICE_A_LISTEN_PORT, *cfg.listen_port)) return false;
  if (cfg.fwmark && !mnl_attr_put_u32_check(nlh, size, WGDEVICE_A_FWMARK, *cfg.fwmark)) return false;
  if (cfg.replace_peers && !mnl_attr_put_u32_check(nlh, size, WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS))
    return false;
  return true;
}

}  // namespace

size_t DefaultMessageSize() { return MNL_SOCKET_BUFFER_SIZE; }

Bytes EncodeGetFamily(uint32_t seq) {
  Bytes buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = StartMessage(buf, GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, seq, CTRL_CMD_GETFAMILY, 1);
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
  return Finish(std::move(buf), nlh);
}

util::Result<uint16_t> DecodeGetFamily(const std::vector<Bytes>& answer) {
  uint16_t id = 0;
  int kernel_errno = 0;
  auto done = Walk(answer, [&](const nlmsghdr* nlh) {
    return ForEachMessageAttr(nlh, [&](const nlattr* a) -> util::Status {
      if (mnl_attr_get_type(a) != CTRL_ATTR_FAMILY_ID) return {};
      auto value = Fixed<uint16_t>(a, "family id");
      if (!value) return std::unexpected(value.error());
      id = *value;
      return {};
    });
  }, &kernel_errno);
  if (kernel_errno == ENOENT) return util::Fail("generic netlink family \"" WG_GENL_NAME "\" not found (no WireGuard kernel module)");
  if (!done) return util::Wrap("generic netlink family lookup: ", done.error());
  if (id == 0) return util::Fail("generic netlink family lookup: answer without family id");
  return id;
}

Bytes EncodeGetDevice(uint16_t family, uint32_t seq, std::string_view name) {
  Bytes buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = StartMessage(buf, family, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, seq, WG_CMD_GET_DEVICE,
                               WG_GENL_VERSION);
  const std::string zero_ended(name.substr(0, IFNAMSIZ - 1));
  mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, zero_ended.c_str());
  return Finish(std::move(buf), nlh);
}

util::Result<Device> DecodeGetDevice(const std::vector<Bytes>& answer) {
  Device dev;
  bool any = false;
  auto done = Walk(answer, [&](const nlmsghdr* nlh) {
    any = true;
    return ForEachMessageAttr(nlh, [&](const nlattr* a) { return DecodeDeviceAttr(a, dev); });
  });
  if (!done) return std::unexpected(done.error());
  if (!any) return util::Fail("netlink: empty device dump");
  if (dev.public_key.empty() && !dev.private_key.empty()) {
    if (auto sk = KeyFromBase64(dev.private_key)) dev.public_key = KeyToBase64(PublicKeyOf(*sk));
  }
  return dev;
}

util::Result<std::vector<Bytes>> EncodeSetDevice(uint16_t family, uint32_t first_seq, std::string_view name,
                                                 const DeviceConfig& cfg, size_t max_message) {
  auto checked = CheckConfig(cfg);
  if (!checked) return std::unexpected(checked.error());
  const std::string zero_ended(name);
  std::vector<Bytes> messages;
  Cursor at;
  do {
    Bytes buf(std::max(max_message, size_t{MNL_NLMSG_HDRLEN + GENL_HDRLEN}));
    nlmsghdr* nlh = StartMessage(buf, family, NLM_F_REQUEST | NLM_F_ACK, first_seq + messages.size(),
                                 WG_CMD_SET_DEVICE, WG_GENL_VERSION);
    if (!mnl_attr_put_strz_check(nlh, buf.size(), WGDEVICE_A_IFNAME, zero_ended.c_str()) ||
        (messages.empty() && !PutDeviceFields(nlh, buf.size(), *checked)))
      return util::Fail(fmt::format("netlink: device fields do not fit in {} bytes", max_message));
    const Cursor before = at;
    PutPeers(nlh, buf.size(), checked->peers, at);
    if (!messages.empty() && at == before)
      return util::Fail(fmt::format("netlink: a peer does not fit in {} bytes", max_message));
    messages.push_back(Finish(std::move(buf), nlh));
  } while (at.peer < checked->peers.size());
  return messages;
}

util::Status DecodeAck(const std::vector<Bytes>& answer) {
  return Walk(answer, [](const nlmsghdr*) -> util::Status { return {}; });
}

bool EndsAnswer(const Bytes& datagram, uint32_t seq) {
  auto* nlh = reinterpret_cast<const nlmsghdr*>(datagram.data());
  int len = DatagramLength(datagram);
  for (; WholeMessage(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
    if (nlh->nlmsg_seq == seq && (nlh->nlmsg_type == NLMSG_DONE || nlh->nlmsg_type == NLMSG_ERROR)) return true;
  }
  return false;
}

// ---------------------------------------------------------------- the kernel's socket

namespace {

class KernelConn : public NetlinkConn {
 public:
  explicit KernelConn(mnl_socket* nl) : nl_(nl) {}
  ~KernelConn() override { mnl_socket_close(nl_); }

  util::Result<std::vector<Bytes>> Exchange(const Bytes& request) override {
    if (request.size() < sizeof(nlmsghdr)) return util::Fail("netlink: request too short");
    const uint32_t seq = reinterpret_cast<const nlmsghdr*>(request.data())->nlmsg_seq;
    if (mnl_socket_sendto(nl_, request.data(), request.size()) < 0)
      return util::Fail("netlink: send: " + util::ErrnoText(errno));
    std::vector<Bytes> answer;
    size_t total = 0;
    for (;;) {
      Bytes buf(kReceiveSize);
      const ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return util::Fail("netlink: receive: " + util::ErrnoText(errno));
      buf.resize(static_cast<size_t>(n));
      total += buf.size();
      if (total > kMaxAnswer) return util::Fail("netlink: answer too long");
      const bool ends = EndsAnswer(buf, seq);
      answer.push_back(std::move(buf));
      if (ends) return answer;
    }
  }

 private:
  mnl_socket* nl_;
};

}  // namespace

util::Result<std::unique_ptr<NetlinkConn>> OpenKernelConn(std::chrono::milliseconds timeout) {
  mnl_socket* nl = mnl_socket_open2(NETLINK_GENERIC, SOCK_CLOEXEC);
  if (nl == nullptr) return util::Fail("netlink: open: " + util::ErrnoText(errno));
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    const int err = errno;
    mnl_socket_close(nl);
    return util::Fail("netlink: bind: " + util::ErrnoText(err));
  }
  timeval tv{.tv_sec = static_cast<time_t>(timeout.count() / 1000),
             .tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return std::make_unique<KernelConn>(nl);
}

}  // namespace kv::wireguard::genl
