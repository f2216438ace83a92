// UDP relays. Each client (by its address and port) gets one exchange: a
// socket of its own connected to the device. The client's datagrams all come
// in through the one listening socket and go out through its exchange's
// socket; the device's answers go back to the client from the listening
// socket, so the client sees them come from the address it sent to. An
// exchange quiet in both directions for the idle time ends, which bounds the
// sockets held for clients that have gone.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "logging/logging.h"
#include "proxy_detail.h"

namespace kv::elib::detail {
namespace {

using Clock = EventLoop::Clock;

constexpr int kDatagramsPerWake = 64;

// A client's address and port as a map key (no padding: hashed as bytes).
struct ClientKey {
  std::array<unsigned char, 16> address{};
  uint16_t port = 0;
  uint16_t family = 0;
  bool operator==(const ClientKey&) const = default;
};

struct ClientKeyHash {
  size_t operator()(const ClientKey& key) const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(&key), sizeof key));
  }
};

ClientKey KeyOf(const SocketAddress& client) {
  ClientKey key;
  key.family = static_cast<uint16_t>(client.family());
  if (client.family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&client.storage);
    std::memcpy(key.address.data(), &v4->sin_addr, sizeof v4->sin_addr);
    key.port = v4->sin_port;
  } else if (client.family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&client.storage);
    std::memcpy(key.address.data(), &v6->sin6_addr, sizeof v6->sin6_addr);
    key.port = v6->sin6_port;
  }
  return key;
}

bool WouldDrop(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

struct UdpExchange {
  SocketAddress client;
  ClientKey key;
  util::UniqueFd device;  // connected to the device
  EventLoop::Token token = 0;
  EventLoop::TimerId idle_timer = 0;
  Clock::time_point last_active;
};

class UdpRelay final : public Listener {
 public:
  using Listener::Listener;

  // The exchanges end too: their answers went out through the listening socket.
  void Close() override {
    while (!exchanges_.empty()) End(*exchanges_.begin()->second);
    Listener::Close();
  }

 private:
  void OnReadable() override {
    for (int i = 0; i < kDatagramsPerWake; ++i) {
      SocketAddress from;
      from.length = sizeof from.storage;
      // A longer datagram is cut to the buffer; the kernel drops the rest.
      const ssize_t length = ::recvfrom(listening_.get(), buffer_.data(), buffer_.size(), 0,
                                        reinterpret_cast<sockaddr*>(&from.storage), &from.length);
      if (length < 0) {
        if (errno == EINTR) continue;
        if (!WouldDrop(errno)) logging::Debug("proxy: receive from clients of {}: {}", target_.text, util::ErrnoText(errno));
        return;
      }
      if (UdpExchange* exchange = ExchangeOf(from)) ToDevice(*exchange, static_cast<size_t>(length));
    }
  }

  void ReadDevice(UdpExchange& exchange) {
    for (int i = 0; i < kDatagramsPerWake; ++i) {
      const ssize_t length = ::recv(exchange.device.get(), buffer_.data(), buffer_.size(), 0);
      if (length < 0) {
        if (errno == EINTR) continue;
        if (WouldDrop(errno)) return;
        logging::Debug("proxy: receive from {}: {}", target_.text, util::ErrnoText(errno));
        return End(exchange);
      }
      if (::sendto(listening_.get(), buffer_.data(), static_cast<size_t>(length), 0, exchange.client.get(),
                   exchange.client.length) < 0 &&
          !WouldDrop(errno)) {
        logging::Debug("proxy: send to a client of {}: {}", target_.text, util::ErrnoText(errno));
        return End(exchange);
      }
      exchange.last_active = Clock::now();
    }
  }

  void ToDevice(UdpExchange& exchange, size_t length) {
    if (::send(exchange.device.get(), buffer_.data(), length, 0) < 0 && !WouldDrop(errno)) {
      logging::Debug("proxy: send to {}: {}", target_.text, util::ErrnoText(errno));
      return End(exchange);
    }
    exchange.last_active = Clock::now();
  }

  // The client's exchange, opened on its first datagram; null when none
  // can be opened (the datagram is dropped).
  UdpExchange* ExchangeOf(const SocketAddress& client) {
    const ClientKey key = KeyOf(client);
    if (const auto it = exchanges_.find(key); it != exchanges_.end()) return it->second.get();
    if (exchanges_.size() >= options_.max_udp_exchanges) {
      logging::Debug("proxy: {} exchanges open with {}: a new client's datagram dropped", exchanges_.size(), target_.text);
      return nullptr;
    }
    auto exchange = std::make_unique<UdpExchange>();
    exchange->client = client;
    exchange->key = key;
    exchange->device.reset(::socket(target_.address.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (exchange->device.get() < 0 ||
        ::connect(exchange->device.get(), target_.address.get(), target_.address.length) != 0) {
      logging::Debug("proxy: open an exchange with {}: {}", target_.text, util::ErrnoText(errno));
      return nullptr;
    }
    UdpExchange* opened = exchange.get();
    auto watched = loop_.Watch(opened->device.get(), EPOLLIN,
                               [self = shared_from_this(), this, opened](uint32_t) { ReadDevice(*opened); });
    if (!watched) {
      logging::Debug("proxy: open an exchange with {}: {}", target_.text, watched.error().msg);
      return nullptr;
    }
    opened->token = *watched;
    opened->last_active = Clock::now();
    exchanges_.emplace(key, std::move(exchange));
    ArmIdleTimer(*opened, options_.udp_idle_timeout);
    return opened;
  }

  void ArmIdleTimer(UdpExchange& exchange, Clock::duration delay) {
    exchange.idle_timer = loop_.After(delay, [self = shared_from_this(), this, key = exchange.key] { CheckIdle(key); });
  }

  void CheckIdle(const ClientKey& key) {
    const auto it = exchanges_.find(key);
    if (it == exchanges_.end()) return;
    UdpExchange& exchange = *it->second;
    exchange.idle_timer = 0;
    const Clock::time_point idle_until = exchange.last_active + options_.udp_idle_timeout;
    if (const Clock::time_point now = Clock::now(); now < idle_until) return ArmIdleTimer(exchange, idle_until - now);
    logging::Debug("proxy: an exchange with {} idle for {} ms ended", target_.text, options_.udp_idle_timeout.count());
    End(exchange);
  }

  void End(UdpExchange& exchange) {
    loop_.Cancel(exchange.idle_timer);
    loop_.Unwatch(exchange.token);
    const ClientKey key = exchange.key;  // the exchange goes with its entry
    exchanges_.erase(key);
  }

  std::unordered_map<ClientKey, std::unique_ptr<UdpExchange>, ClientKeyHash> exchanges_;
  std::array<char, kUdpDatagramLimit> buffer_{};
};

}  // namespace

util::Result<std::shared_ptr<Listener>> ServeUdpSocket(EventLoop& loop, util::UniqueFd listening, Target target,
                                                       const ProxyOptions& options) {
  return StartServing<UdpRelay>(loop, std::move(listening), std::move(target), options);
}

}  // namespace kv::elib::detail
