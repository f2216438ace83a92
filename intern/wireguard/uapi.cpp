// The user-space implementation's UAPI text protocol: "key=value" lines, keys
// as lower-case hex, each answer ending in "errno=N" and a blank line.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "wireguard/control_codec.h"

namespace kv::wireguard::uapi {
namespace {

// ---------------------------------------------------------------- encoding

std::string EncodePeer(const CheckedPeer& peer) {
  std::string out = fmt::format("public_key={}\n", KeyToHex(peer.public_key));
  if (peer.remove) return out + "remove=true\n";
  if (peer.update_only) out += "update_only=true\n";
  if (peer.preshared_key) out += fmt::format("preshared_key={}\n", KeyToHex(*peer.preshared_key));
  if (peer.endpoint) out += fmt::format("endpoint={}\n", peer.endpoint->Text());
  if (peer.keepalive_sec) out += fmt::format("persistent_keepalive_interval={}\n", *peer.keepalive_sec);
  if (peer.replace_allowed_ips) out += "replace_allowed_ips=true\n";
  for (const auto& prefix : peer.allowed_ips) out += fmt::format("allowed_ip={}\n", prefix.Text());
  return out;
}

// ---------------------------------------------------------------- decoding

using Line = std::pair<std::string_view, std::string_view>;

// Takes the first line off text, which ends in '\n', split at its first '='
// (the whole line is the key when there is none).
Line TakeLine(std::string_view& text) {
  const size_t nl = text.find('\n');
  const std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl + 1);
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {line, {}};
  return {line.substr(0, eq), line.substr(eq + 1)};
}

// The key=value lines before "errno=N", every one checked, as one text of
// whole lines; a non-zero errno is the answer's error. Counts the lines with
// the given key on the way.
util::Result<std::string_view> ReplyBody(std::string_view reply, std::string_view counted_key, size_t& count) {
  if (!reply.ends_with("\n\n")) return util::Fail("answer truncated: no closing blank line");
  reply.remove_suffix(1);
  std::string_view rest = reply;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');  // present: the text ends in one
    const std::string_view line = rest.substr(0, nl);
    const size_t line_start = reply.size() - rest.size();
    rest.remove_prefix(nl + 1);
    if (line.size() > kMaxLine) return util::Fail(fmt::format("answer line of {} bytes is too long", line.size()));
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return util::Fail(fmt::format("answer line {:?} is not key=value", line.substr(0, 80)));
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key != "errno") {
      if (key == counted_key) ++count;
      continue;
    }
    const auto err = ParseNumber<int>(value);
    if (!err) return util::Fail(fmt::format("invalid errno {:?}", value.substr(0, 80)));
    if (!rest.empty()) return util::Fail("answer goes on after errno");
    // The Go implementation sends errno negated; the C ones positive.
    if (*err != 0) return util::Fail(fmt::format("device answered errno {} ({})", std::abs(*err), util::ErrnoText(std::abs(*err))));
    return reply.substr(0, line_start);
  }
  return util::Fail("answer ends without errno");
}

util::Result<Key> HexKey(std::string_view key_name, std::string_view value) {
  auto key = KeyFromHex(value);
  if (!key) return util::Wrap(fmt::format("{}: ", key_name), key.error());
  return key;
}

template <class T>
util::Result<T> Number(std::string_view key_name, std::string_view value) {
  const auto n = ParseNumber<T>(value);
  if (!n) return util::Fail(fmt::format("{}: invalid number {:?}", key_name, value.substr(0, 80)));
  return *n;
}

// The keep-alive interval is 16 bits in the protocol; the statistics hold it
// in nanoseconds, which any wider number would overflow.
util::Status KeepaliveLine(models::WgPeer& peer, std::string_view key, std::string_view value) {
  auto sec = Number<uint16_t>(key, value);
  if (!sec) return std::unexpected(sec.error());
  peer.PersistentKeepaliveInterval = int64_t{*sec} * 1'000'000'000;
  return {};
}

// Applies one peer line to the peer it belongs to.
util::Status ApplyPeerLine(models::WgPeer& peer, int64_t& handshake_sec, int64_t& handshake_nsec,
                           std::string_view key, std::string_view value) {
  if (key == "preshared_key") {
    auto psk = HexKey(key, value);
    if (!psk) return std::unexpected(psk.error());
    peer.PresharedKey = IsZeroKey(*psk) ? "" : KeyToBase64(*psk);
  } else if (key == "endpoint") {
    auto endpoint = ParseEndpoint(value);
    if (!endpoint) return std::unexpected(endpoint.error());
    peer.Endpoint = endpoint->Text();
  } else if (key == "allowed_ip") {
    auto prefix = ParsePrefix(value);
    if (!prefix) return std::unexpected(prefix.error());
    peer.AllowedIPs.push_back(prefix->Text());
  } else if (key == "persistent_keepalive_interval") {
    return KeepaliveLine(peer, key, value);
  } else {
    util::Result<int64_t> n = Number<int64_t>(key, value);
    if (!n) return std::unexpected(n.error());
    if (key == "last_handshake_time_sec") handshake_sec = *n;
    else if (key == "last_handshake_time_nsec") handshake_nsec = *n;
    else if (key == "rx_bytes") peer.ReceiveBytes = *n;
    else if (key == "tx_bytes") peer.TransmitBytes = *n;
    else if (key == "protocol_version") peer.ProtocolVersion = *n;
    // Other keys are newer additions to the protocol: ignored.
  }
  return {};
}

bool IsPeerNumberKey(std::string_view key) {
  return key == "last_handshake_time_sec" || key == "last_handshake_time_nsec" || key == "rx_bytes" ||
         key == "tx_bytes" || key == "persistent_keepalive_interval" || key == "protocol_version";
}

bool IsPeerKey(std::string_view key) {
  return key == "preshared_key" || key == "endpoint" || key == "allowed_ip" || IsPeerNumberKey(key);
}

util::Status ApplyDeviceLine(Device& dev, std::string_view key, std::string_view value) {
  if (key == "private_key") {
    auto sk = HexKey(key, value);
    if (!sk) return std::unexpected(sk.error());
    dev.private_key = IsZeroKey(*sk) ? "" : KeyToBase64(*sk);
    dev.public_key = IsZeroKey(*sk) ? "" : KeyToBase64(PublicKeyOf(*sk));
  } else if (key == "listen_port") {
    auto port = Number<uint16_t>(key, value);
    if (!port) return std::unexpected(port.error());
    dev.listen_port = *port;
  } else if (key == "fwmark") {
    auto mark = Number<uint32_t>(key, value);
    if (!mark) return std::unexpected(mark.error());
    dev.fwmark = *mark;
  }
  return {};
}

}  // namespace

util::Result<std::string> EncodeSet(const DeviceConfig& cfg) {
  auto checked = CheckConfig(cfg);
  if (!checked) return std::unexpected(checked.error());
  std::string out = "set=1\n";
  if (checked->private_key) out += fmt::format("private_key={}\n", KeyToHex(*checked->private_key));
  if (checked->listen_port) out += fmt::format("listen_port={}\n", *checked->listen_port);
  if (checked->fwmark) out += fmt::format("fwmark={}\n", *checked->fwmark);
  if (checked->replace_peers) out += "replace_peers=true\n";
  for (const auto& peer : checked->peers) out += EncodePeer(peer);
  return out + "\n";
}

util::Result<Device> DecodeGet(std::string_view reply, const std::string& name) {
  size_t peer_count = 0;
  auto body = ReplyBody(reply, "public_key", peer_count);
  if (!body) return std::unexpected(body.error());
  Device dev{.name = name};
  dev.peers.reserve(peer_count);
  int64_t handshake_sec = 0, handshake_nsec = 0;
  auto finish_peer = [&]() -> util::Status {
    if (dev.peers.empty()) return {};
    if (handshake_nsec < 0 || handshake_nsec > 999'999'999)
      return util::Fail("last_handshake_time_nsec out of range");
    // Zero seconds and nanoseconds: no handshake yet.
    if (handshake_sec != 0 || handshake_nsec != 0)
      dev.peers.back().LastHandshakeTime = util::Time::FromUnix(handshake_sec, static_cast<int32_t>(handshake_nsec));
    handshake_sec = handshake_nsec = 0;
    return {};
  };
  for (std::string_view rest = *body; !rest.empty();) {
    const auto [key, value] = TakeLine(rest);
    util::Status applied;
    if (key == "public_key") {
      if (auto done = finish_peer(); !done) return std::unexpected(done.error());
      auto pub = HexKey(key, value);
      if (!pub) return std::unexpected(pub.error());
      dev.peers.push_back(models::WgPeer{.PublicKey = KeyToBase64(*pub)});
    } else if (IsPeerKey(key)) {
      if (dev.peers.empty()) return util::Fail(fmt::format("{} before any public_key", key));
      applied = ApplyPeerLine(dev.peers.back(), handshake_sec, handshake_nsec, key, value);
    } else {
      applied = ApplyDeviceLine(dev, key, value);
    }
    if (!applied) return std::unexpected(applied.error());
  }
  if (auto done = finish_peer(); !done) return std::unexpected(done.error());
  return dev;
}

util::Status DecodeSet(std::string_view reply) {
  size_t unused = 0;
  auto body = ReplyBody(reply, {}, unused);
  if (!body) return std::unexpected(body.error());
  return {};
}

// ---------------------------------------------------------------- socket

namespace {

void SetTimeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{.tv_sec = static_cast<time_t>(timeout.count() / 1000),
             .tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

util::Status SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Fail("write: " + util::ErrnoText(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads straight into the answer's free room, which starts large and doubles
// when little is left, so a big answer takes few reads and few copies.
util::Result<std::string> ReadAnswer(int fd) {
  constexpr size_t kFirstRoom = 128u << 10, kLeastRead = 32u << 10;
  std::string answer;
  answer.reserve(kFirstRoom);
  while (!answer.ends_with("\n\n")) {
    if (answer.capacity() - answer.size() < kLeastRead) answer.reserve(answer.capacity() * 2);
    // One byte past the limit is enough to tell an answer that is too long.
    const size_t room = std::min(answer.capacity() - answer.size(), kMaxReply + 1 - answer.size());
    const size_t old_size = answer.size();
    ssize_t n = 0;
    int recv_errno = 0;
    answer.resize_and_overwrite(old_size + room, [&](char* data, size_t) {
      n = ::recv(fd, data + old_size, room, 0);
      recv_errno = errno;
      return old_size + (n > 0 ? static_cast<size_t>(n) : 0);
    });
    if (n < 0 && recv_errno == EINTR) continue;
    if (n < 0) return util::Fail("read: " + util::ErrnoText(recv_errno));
    if (n == 0) break;  // the decoder tells a cut answer
    if (answer.size() > kMaxReply) return util::Fail(fmt::format("answer longer than {} bytes", kMaxReply));
  }
  return answer;
}

}  // namespace

util::Result<std::string> Exchange(const std::string& socket_path, std::string_view request,
                                   std::chrono::milliseconds timeout) {
  sockaddr_un addr{.sun_family = AF_UNIX};
  if (socket_path.size() >= sizeof addr.sun_path) return util::Fail("socket path too long: " + socket_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return util::Fail("socket: " + util::ErrnoText(errno));
  SetTimeouts(fd.get(), timeout);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return util::Fail(fmt::format("connect {}: {}", socket_path, util::ErrnoText(errno)));
  if (auto sent = SendAll(fd.get(), request); !sent) return std::unexpected(sent.error());
  return ReadAnswer(fd.get());
}

}  // namespace kv::wireguard::uapi
