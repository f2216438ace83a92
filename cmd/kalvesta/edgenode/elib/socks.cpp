// The SOCKS service: SOCKS5 CONNECT without authentication (RFC 1928) on the
// relays' event loop. No maintained SOCKS5 server library for C++ is in
// Debian, so the small handshake is ours and the relaying after it is the
// TCP relay's own splice engine. Every connection is a state machine on the
// one loop thread; only a host-name lookup runs on a short thread of its own,
// since the system resolver blocks.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "logging/logging.h"
#include "models/models.h"
#include "proxy_detail.h"
#include "util/util.h"

namespace kv::elib {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuthentication = 0x00;
constexpr uint8_t kNoAcceptableMethod = 0xFF;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kIPv4 = 1, kDomain = 3, kIPv6 = 4;
enum Reply : uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kCommandNotSupported = 7,
  kAddressTypeNotSupported = 8,
};

Reply ReplyForErrno(int error) {
  switch (error) {
    case ECONNREFUSED: return kConnectionRefused;
    case ENETUNREACH: return kNetworkUnreachable;
    case EHOSTUNREACH:
    case ETIMEDOUT: return kHostUnreachable;
    default: return kGeneralFailure;
  }
}

// An address as 4 or 16 bytes; IPv4-mapped IPv6 addresses count as IPv4.
std::optional<std::vector<uint8_t>> AddressBytes(std::string_view text) {
  const std::string s(text);
  uint8_t bytes[16];
  if (::inet_pton(AF_INET, s.c_str(), bytes) == 1) return std::vector<uint8_t>(bytes, bytes + 4);
  if (::inet_pton(AF_INET6, s.c_str(), bytes) != 1) return std::nullopt;
  constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, kMapped, 12) == 0) return std::vector<uint8_t>(bytes + 12, bytes + 16);
  return std::vector<uint8_t>(bytes, bytes + 16);
}

bool InNetwork(const std::vector<uint8_t>& address, std::string_view cidr) {
  const size_t slash = cidr.find('/');
  const auto network = AddressBytes(cidr.substr(0, slash));
  if (!network || network->size() != address.size()) return false;
  int bits = static_cast<int>(address.size() * 8);
  if (slash != std::string_view::npos) {
    const std::string_view prefix = cidr.substr(slash + 1);
    if (prefix.empty() || prefix.size() > 3 || prefix.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    bits = std::stoi(std::string(prefix));
    if (bits > static_cast<int>(address.size() * 8)) return false;
  }
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((address[i] & mask) != ((*network)[i] & mask)) return false;
  }
  return true;
}

std::string PeerAddress(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  else if (peer.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
  return text;
}

// The reply to a request: version, code, reserved, then the bound address
// (the device socket's own address on success, 0.0.0.0:0 otherwise).
std::string ReplyBytes(Reply code, int device_fd) {
  std::string out{static_cast<char>(kVersion), static_cast<char>(code), 0};
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (code == kSucceeded && device_fd >= 0 &&
      ::getsockname(device_fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 && bound.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(bound);
    out += static_cast<char>(kIPv6);
    out.append(reinterpret_cast<const char*>(&v6.sin6_addr), 16);
    out.append(reinterpret_cast<const char*>(&v6.sin6_port), 2);
    return out;
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(bound);
  out += static_cast<char>(kIPv4);
  out.append(reinterpret_cast<const char*>(&v4.sin_addr), 4);
  out.append(reinterpret_cast<const char*>(&v4.sin_port), 2);
  return out;
}

// A whole small message on a fresh connection: the socket's buffer takes it
// at once, so a short send means the client is gone.
bool SendAll(int fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One client from its first byte to the start of its relay. Bytes are read
// exactly as far as the current step needs, so nothing the client sends
// after its request is taken from the stream the relay passes on.
class SocksHandshake : public std::enable_shared_from_this<SocksHandshake> {
 public:
  SocksHandshake(EventLoop& loop, util::UniqueFd client, const SocksOptions& options)
      : loop_(loop), client_(std::move(client)), options_(options) {}

  void Begin() {
    auto self = shared_from_this();
    auto watched = loop_.Watch(client_.get(), EPOLLIN | EPOLLRDHUP, [self](uint32_t) { self->OnReadable(); });
    if (!watched) return End();
    token_ = *watched;
    timer_ = loop_.After(options_.handshake_timeout, [self] {
      self->timer_ = 0;
      logging::Debug("socks: a client did not finish its request in time");
      self->End();
    });
    need_ = 2;
  }

 private:
  enum class Step { kGreeting, kMethods, kRequest, kDomainLength, kAddress };

  void OnReadable() {
    while (in_.size() < need_) {
      char buffer[512];
      const ssize_t got = ::recv(client_.get(), buffer, std::min(sizeof buffer, need_ - in_.size()), 0);
      if (got > 0) {
        in_.append(buffer, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      return End();  // the client left or failed mid-handshake
    }
    Advance();
  }

  void Advance() {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(in_[i]); };
    switch (step_) {
      case Step::kGreeting:
        if (byte(0) != kVersion || byte(1) == 0) return End();
        step_ = Step::kMethods;
        need_ = 2 + byte(1);
        break;
      case Step::kMethods: {
        const bool offered = in_.find(static_cast<char>(kNoAuthentication), 2) != std::string::npos;
        const char answer[2] = {static_cast<char>(kVersion),
                                static_cast<char>(offered ? kNoAuthentication : kNoAcceptableMethod)};
        if (!SendAll(client_.get(), std::string_view(answer, 2)) || !offered) return End();
        in_.clear();
        step_ = Step::kRequest;
        need_ = 4;
        break;
      }
      case Step::kRequest:
        if (byte(0) != kVersion) return End();
        if (byte(1) != kConnect) return Refuse(kCommandNotSupported);
        if (byte(3) == kIPv4) need_ = 4 + 4 + 2;
        else if (byte(3) == kIPv6) need_ = 4 + 16 + 2;
        else if (byte(3) == kDomain) need_ = 5;
        else return Refuse(kAddressTypeNotSupported);
        step_ = byte(3) == kDomain ? Step::kDomainLength : Step::kAddress;
        break;
      case Step::kDomainLength:
        if (byte(4) == 0) return Refuse(kHostUnreachable);
        need_ = 5 + byte(4) + 2;
        step_ = Step::kAddress;
        break;
      case Step::kAddress:
        return Connect();
    }
    OnReadable();  // the next step's bytes may be there already
  }

  uint16_t RequestedPort() const {
    const auto* end = reinterpret_cast<const uint8_t*>(in_.data() + in_.size());
    return static_cast<uint16_t>(end[-2] << 8 | end[-1]);
  }

  void Connect() {
    loop_.Unwatch(token_);
    token_ = 0;
    const uint8_t type = static_cast<uint8_t>(in_[3]);
    if (type == kDomain) return Resolve(in_.substr(5, static_cast<uint8_t>(in_[4])), RequestedPort());
    detail::Target target;
    if (type == kIPv4) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(target.address.storage);
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, in_.data() + 4, 4);
      v4.sin_port = htons(RequestedPort());
      target.address.length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(target.address.storage);
      v6.sin6_family = AF_INET6;
      std::memcpy(&v6.sin6_addr, in_.data() + 4, 16);
      v6.sin6_port = htons(RequestedPort());
      target.address.length = sizeof v6;
    }
    target.text = fmt::format("{}:{}", PeerAddress(target.address.storage), RequestedPort());
    Relay(std::move(target));
  }

  // The system resolver blocks: it runs on a thread of its own, and the
  // answer comes back to the loop.
  void Resolve(std::string host, uint16_t port) {
    std::thread([self = shared_from_this(), host, port] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      std::optional<detail::Target> target;
      if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) == 0 && found != nullptr) {
        target.emplace();
        std::memcpy(&target->address.storage, found->ai_addr, found->ai_addrlen);
        target->address.length = found->ai_addrlen;
        target->text = fmt::format("{}:{}", host, port);
      }
      if (found != nullptr) ::freeaddrinfo(found);
      self->loop_.Call([self, &target] {
        if (target) return self->Relay(std::move(*target));
        logging::Debug("socks: cannot resolve {}", self->in_.substr(5, static_cast<uint8_t>(self->in_[4])));
        self->Refuse(kHostUnreachable);
      });
    }).detach();
  }

  void Relay(detail::Target target) {
    loop_.Cancel(timer_);
    timer_ = 0;
    auto on_connect = [client = client_.get()](int error, int device_fd) {
      const Reply code = error == 0 ? kSucceeded : ReplyForErrno(error);
      return SendAll(client, ReplyBytes(code, device_fd)) && code == kSucceeded;
    };
    detail::RelayTcpConnection(loop_, std::move(client_), target, options_.connect_timeout, std::move(on_connect));
  }

  void Refuse(Reply code) {
    (void)SendAll(client_.get(), ReplyBytes(code, -1));
    End();
  }

  void End() {
    loop_.Cancel(timer_);
    loop_.Unwatch(token_);
    timer_ = token_ = 0;
    client_.reset();
  }

  EventLoop& loop_;
  util::UniqueFd client_;
  const SocksOptions options_;
  EventLoop::Token token_ = 0;
  EventLoop::TimerId timer_ = 0;
  Step step_ = Step::kGreeting;
  size_t need_ = 0;
  std::string in_;
};

}  // namespace

namespace detail {

// Accepts clients of the allowed networks and closes every other one before
// reading a byte of it.
class SocksAcceptor final : public Listener {
 public:
  SocksAcceptor(EventLoop& loop, util::UniqueFd listening, SocksOptions options, std::vector<std::string> networks)
      : Listener(loop, std::move(listening), Target{}, ProxyOptions{.connect_timeout = options.connect_timeout}),
        socks_options_(std::move(options)),
        networks_(std::move(networks)) {}

 private:
  void OnReadable() override {
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      util::UniqueFd client(
          ::accept4(listening_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (client.get() < 0) {
        if (errno != EINTR && errno != ECONNABORTED) return;  // EAGAIN: all taken; else retried on the next wake
        continue;
      }
      const std::string address = PeerAddress(peer);
      if (!SocksClientAllowed(address, networks_)) {
        logging::Debug("socks: refused a client from {}", address);
        continue;  // closed here, unread
      }
      std::make_shared<SocksHandshake>(loop_, std::move(client), socks_options_)->Begin();
    }
  }

  const SocksOptions socks_options_;
  const std::vector<std::string> networks_;
};

}  // namespace detail

bool SocksClientAllowed(std::string_view address, const std::vector<std::string>& networks) {
  const auto bytes = AddressBytes(address);
  if (!bytes) return false;
  for (const std::string& network : networks)
    if (InNetwork(*bytes, network)) return true;
  return false;
}

SocksServerInst::SocksServerInst(std::string server, int port, SocksOptions options)
    : server_(std::move(server)), port_(port), options_(std::move(options)) {}

SocksServerInst::~SocksServerInst() { (void)Stop(); }

util::Status SocksServerInst::Start() {
  const std::string address = fmt::format("{}:{}", server_, port_);
  const auto fail = [&](const util::Error& error) {
    logging::Error("Socks cannot listen on {}: {}", address, error.msg);
    return util::Wrap(fmt::format("socks {}: ", address), error);
  };
  std::lock_guard lock(mu_);
  const auto listen_address = detail::ResolveListenAddress(address, SOCK_STREAM);
  if (!listen_address) return fail(listen_address.error());
  if (listener_) {
    EventLoop::Relays().Call([&] { listener_->Close(); });
    listener_.reset();
    bound_port_ = 0;
    logging::Debug("Socks has stopped");
  }
  auto listening = detail::OpenListeningSocket(*listen_address, false);
  if (!listening) return fail(listening.error());
  const int bound = detail::BoundPort(listening->get());
  std::vector<std::string> networks = options_.loopback;
  if (options_.allowed_networks) std::ranges::copy(options_.allowed_networks(), std::back_inserter(networks));
  auto acceptor = std::make_shared<detail::SocksAcceptor>(EventLoop::Relays(), std::move(*listening), options_,
                                                          std::move(networks));
  util::Status served;
  EventLoop::Relays().Call([&] { served = acceptor->Serve(); });
  if (!served) return fail(served.error());
  listener_ = std::move(acceptor);
  bound_port_ = bound;
  logging::Debug("Socks is listening on {}", address);
  return {};
}

util::Status SocksServerInst::Stop() {
  std::lock_guard lock(mu_);
  if (!listener_) return {};
  EventLoop::Relays().Call([&] { listener_->Close(); });
  listener_.reset();
  bound_port_ = 0;
  logging::Debug("Socks has stopped");
  return {};
}

bool SocksServerInst::IsRunning() const {
  std::lock_guard lock(mu_);
  return listener_ != nullptr;
}

int SocksServerInst::BoundPort() const {
  std::lock_guard lock(mu_);
  return bound_port_;
}

namespace {

// The mesh: the networks routed to it (where the peers' addresses lie), the
// mesh network and the node's own mesh address. A route to everything
// ("/0") would admit any client, so it does not count.
std::vector<std::string> MeshNetworks() {
  const models::Config config = models::GetConfigManager().GetConfigCopy();
  std::vector<std::string> networks;
  const auto add = [&networks](std::string_view text) {
    std::string network = util::TrimSpace(text);
    if (!network.empty() && !network.ends_with("/0")) networks.push_back(std::move(network));
  };
  for (std::string_view routed : util::Split(config.Wireguard.AllowedIPs, ',')) add(routed);
  add(config.Wireguard.Network);
  add(config.Wireguard.SecureIP);
  return networks;
}

}  // namespace

SocksServerInst& GetSocksServer() {
  static SocksServerInst instance("0.0.0.0", 1080, SocksOptions{.allowed_networks = MeshNetworks});
  return instance;
}

}  // namespace kv::elib
