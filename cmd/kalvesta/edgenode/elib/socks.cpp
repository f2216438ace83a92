// The SOCKS service: SOCKS5 CONNECT without authentication (RFC 1928) on the
// relays' event loop. No maintained SOCKS5 server library for C++ is in
// Debian, so the small handshake is ours and the relaying after it is the
// TCP relay's own splice engine. Every connection is a state machine on the
// one loop thread; only host-name lookups run on a few threads of their own,
// since the system resolver blocks.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "config/config.h"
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
  kNotAllowed = 2,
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

bool InAnyNetwork(const std::vector<uint8_t>& address, const std::vector<std::string>& networks) {
  return std::ranges::any_of(networks, [&](const std::string& network) { return InNetwork(address, network); });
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

// Every address on the node's interfaces, with their broadcast addresses:
// a client must not reach the node's own services through the relay.
std::vector<std::string> NodeAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    logging::Error("socks: cannot list the node's addresses: {}", util::ErrnoText(errno));
    return {};
  }
  std::vector<std::string> addresses;
  const auto add = [&addresses](const sockaddr* address) {
    if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return;
    sockaddr_storage storage{};
    std::memcpy(&storage, address, address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    addresses.push_back(PeerAddress(storage));
  };
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    add(entry->ifa_addr);
    if (entry->ifa_flags & IFF_BROADCAST) add(entry->ifa_broadaddr);
  }
  ::freeifaddrs(list);
  return addresses;
}

// Each relay holds six descriptors (two sockets, two pipes). SOCKS takes at
// most half of the process's descriptors, so the site, the local channel
// and the forwards keep theirs whatever its clients do.
constexpr std::size_t kDescriptorsPerRelay = 6;

// The soft descriptor limit, lifted to the hard one first as the mesh
// probes do (the service manager's default soft limit is 1024).
std::size_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 30));
}

std::size_t TotalBound(std::size_t wanted) {
  return std::max<std::size_t>(1, std::min(wanted, DescriptorLimit() / 2 / kDescriptorsPerRelay));
}

// The connections open per client address and in all.
class ConnectionCounts : public std::enable_shared_from_this<ConnectionCounts> {
 public:
  // One counted connection; its place is given back when it is dropped.
  class Place {
   public:
    Place(std::shared_ptr<ConnectionCounts> counts, std::string client)
        : counts_(std::move(counts)), client_(std::move(client)) {}
    ~Place() { counts_->Release(client_); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    const std::shared_ptr<ConnectionCounts> counts_;
    const std::string client_;
  };

  ConnectionCounts(std::size_t per_client, std::size_t total) : per_client_(per_client), total_(total) {}

  // A place for one more connection of the client; nothing when the client
  // or the service is at its bound.
  std::shared_ptr<Place> Take(const std::string& client) {
    {
      std::lock_guard lock(mu_);
      std::size_t& of_client = per_client_open_[client];
      if (open_ >= total_ || of_client >= per_client_) {
        if (of_client == 0) per_client_open_.erase(client);
        return nullptr;
      }
      ++of_client;
      ++open_;
    }
    return std::make_shared<Place>(shared_from_this(), client);
  }

 private:
  void Release(const std::string& client) {
    std::lock_guard lock(mu_);
    --open_;
    if (const auto it = per_client_open_.find(client); it != per_client_open_.end() && --it->second == 0)
      per_client_open_.erase(it);
  }

  const std::size_t per_client_;
  const std::size_t total_;
  std::mutex mu_;
  std::size_t open_ = 0;
  std::map<std::string, std::size_t> per_client_open_;
};

using Place = std::shared_ptr<ConnectionCounts::Place>;

// Host-name lookups run here, a few at a time, however many requests wait:
// the system resolver blocks, and a thread per request would let clients
// make threads without bound. Made on first use and left to the process's
// end, like the detached lookups it replaces, since a lookup under way
// cannot be cut short.
class ResolverPool {
 public:
  static ResolverPool& Get() {
    static ResolverPool& pool = *new ResolverPool;
    return pool;
  }

  void Submit(std::function<void()> lookup) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(lookup));
    }
    ready_.notify_one();
  }

 private:
  static constexpr int kThreads = 4;

  ResolverPool() {
    for (int i = 0; i < kThreads; ++i) std::thread([this] { Work(); }).detach();
  }

  [[noreturn]] void Work() {
    for (;;) {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return !queue_.empty(); });
      auto lookup = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      lookup();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
};

// The addresses a host name stands for, in the resolver's order.
std::vector<detail::SocketAddress> LookUp(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<detail::SocketAddress> addresses;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    detail::SocketAddress& address = addresses.emplace_back();
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
  }
  ::freeaddrinfo(found);
  return addresses;
}

// The addresses of the texts on the port; texts that are no address are left out.
std::vector<detail::SocketAddress> AddressesOf(const std::vector<std::string>& texts, uint16_t port) {
  std::vector<detail::SocketAddress> addresses;
  for (const std::string& text : texts) {
    detail::SocketAddress address;
    auto& v4 = reinterpret_cast<sockaddr_in&>(address.storage);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address.storage);
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      address.length = sizeof v4;
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(port);
      address.length = sizeof v6;
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  return addresses;
}

// What the handshakes of one listener share: its options, the connection
// counts and the destination rules, read again once they are a second old
// (reading them costs a look at the store and the interfaces).
class SocksContext {
 public:
  SocksContext(SocksOptions options, std::size_t total_bound)
      : options_(std::move(options)),
        counts_(std::make_shared<ConnectionCounts>(std::min(options_.max_connections_per_client, total_bound),
                                                   total_bound)) {}

  const SocksOptions& options() const { return options_; }
  ConnectionCounts& counts() { return *counts_; }

  // On the loop thread.
  bool DestinationAllowed(const detail::SocketAddress& address) {
    const auto now = EventLoop::Clock::now();
    if (!rules_read_at_ || now - *rules_read_at_ >= kRulesFreshFor) {
      rules_ = ReadRules();
      rules_read_at_ = now;
    }
    return SocksDestinationAllowed(PeerAddress(address.storage), rules_);
  }

 private:
  static constexpr auto kRulesFreshFor = std::chrono::seconds(1);

  SocksDestinationRules ReadRules() const {
    return {.never = options_.never_destinations,
            .own_addresses = options_.own_addresses ? options_.own_addresses() : NodeAddresses(),
            .lan_networks = options_.destination_networks ? options_.destination_networks()
                                                          : std::vector<std::string>{},
            .any_destination = options_.any_destination};
  }

  const SocksOptions options_;
  const std::shared_ptr<ConnectionCounts> counts_;
  SocksDestinationRules rules_;
  std::optional<EventLoop::Clock::time_point> rules_read_at_;
};

// One client from its first byte to the start of its relay. Bytes are read
// exactly as far as the current step needs, so nothing the client sends
// after its request is taken from the stream the relay passes on. The
// client's place among the connections goes with it into the relay.
class SocksHandshake : public std::enable_shared_from_this<SocksHandshake> {
 public:
  SocksHandshake(EventLoop& loop, util::UniqueFd client, std::shared_ptr<SocksContext> context, Place place)
      : loop_(loop), client_(std::move(client)), context_(std::move(context)), place_(std::move(place)) {}

  void Begin() {
    auto self = shared_from_this();
    auto watched = loop_.Watch(client_.get(), EPOLLIN | EPOLLRDHUP, [self](uint32_t) { self->OnReadable(); });
    if (!watched) return End();
    token_ = *watched;
    const auto timeout = context_->options().handshake_timeout;
    deadline_ = EventLoop::Clock::now() + timeout;
    timer_ = loop_.After(timeout, [self] {
      self->timer_ = 0;
      logging::Debug("socks: a client's request was not answered in time");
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

  std::string RequestedHost() const { return in_.substr(5, static_cast<uint8_t>(in_[4])); }

  void Connect() {
    loop_.Unwatch(token_);
    token_ = 0;
    const uint8_t type = static_cast<uint8_t>(in_[3]);
    if (type == kDomain) return Resolve();
    detail::SocketAddress address;
    if (type == kIPv4) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address.storage);
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, in_.data() + 4, 4);
      v4.sin_port = htons(RequestedPort());
      address.length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address.storage);
      v6.sin6_family = AF_INET6;
      std::memcpy(&v6.sin6_addr, in_.data() + 4, 16);
      v6.sin6_port = htons(RequestedPort());
      address.length = sizeof v6;
    }
    const std::string text = fmt::format("{}:{}", PeerAddress(address.storage), RequestedPort());
    if (!context_->DestinationAllowed(address)) return RefuseDestination(text);
    Relay({address, text});
  }

  // The lookup runs on the resolver pool and its answer comes back to the
  // loop; the handshake's deadline keeps running meanwhile.
  void Resolve() {
    ResolverPool::Get().Submit([self = shared_from_this(), host = RequestedHost(), port = RequestedPort()] {
      if (self->ended_) return;  // timed out while waiting for a thread
      const auto& resolve = self->context_->options().resolve;
      const std::vector<detail::SocketAddress> addresses = resolve ? AddressesOf(resolve(host), port) : LookUp(host, port);
      self->loop_.Call([&] { self->Resolved(addresses); });
    });
  }

  // Relays to the first address of the name that the rules allow: only a
  // checked address is ever connected to.
  void Resolved(const std::vector<detail::SocketAddress>& addresses) {
    if (ended_) return;
    const std::string text = fmt::format("{}:{}", RequestedHost(), RequestedPort());
    if (addresses.empty()) {
      logging::Debug("socks: cannot resolve {}", text);
      return Refuse(kHostUnreachable);
    }
    const auto allowed = std::ranges::find_if(
        addresses, [this](const detail::SocketAddress& address) { return context_->DestinationAllowed(address); });
    if (allowed == addresses.end()) return RefuseDestination(text);
    Relay({*allowed, text});
  }

  // The connect gets what is left of the handshake's time, at most the
  // connect limit.
  void Relay(const detail::Target& target) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - EventLoop::Clock::now());
    if (left.count() <= 0) return End();
    loop_.Cancel(timer_);
    timer_ = 0;
    auto on_connect = [client = client_.get()](int error, int device_fd) {
      const Reply code = error == 0 ? kSucceeded : ReplyForErrno(error);
      return SendAll(client, ReplyBytes(code, device_fd)) && code == kSucceeded;
    };
    const SocksOptions& options = context_->options();
    // The relay holds the client's place until it ends.
    detail::RelayTcpConnection(loop_, std::move(client_), target,
                               {.connect_timeout = std::min(options.connect_timeout, left),
                                .idle_timeout = options.idle_timeout,
                                .on_connect = std::move(on_connect),
                                .on_end = [place = std::exchange(place_, {})]() mutable { place.reset(); }});
    End();
  }

  void RefuseDestination(const std::string& text) {
    logging::Debug("socks: refused the destination {}", text);
    Refuse(kNotAllowed);
  }

  void Refuse(Reply code) {
    (void)SendAll(client_.get(), ReplyBytes(code, -1));
    End();
  }

  void End() {
    ended_ = true;
    loop_.Cancel(timer_);
    loop_.Unwatch(token_);
    timer_ = token_ = 0;
    client_.reset();
    place_.reset();
  }

  EventLoop& loop_;
  util::UniqueFd client_;
  const std::shared_ptr<SocksContext> context_;
  Place place_;
  std::atomic<bool> ended_ = false;
  EventLoop::Token token_ = 0;
  EventLoop::TimerId timer_ = 0;
  EventLoop::Clock::time_point deadline_;
  Step step_ = Step::kGreeting;
  size_t need_ = 0;
  std::string in_;
};

}  // namespace

namespace detail {

// Accepts clients of the allowed networks within their bounds and closes
// every other one before reading a byte of it.
class SocksAcceptor final : public TcpAcceptorBase {
 public:
  SocksAcceptor(EventLoop& loop, util::UniqueFd listening, std::shared_ptr<SocksContext> context,
                std::vector<std::string> networks)
      : TcpAcceptorBase(loop, std::move(listening), Target{.text = "socks"}, ProxyOptions{}),
        context_(std::move(context)),
        networks_(std::move(networks)) {}

 private:
  void OnReadable() override {
    AcceptWaiting([this](util::UniqueFd client, const sockaddr_storage& peer) {
      const std::string address = PeerAddress(peer);
      if (!SocksClientAllowed(address, networks_)) {
        logging::Debug("socks: refused a client from {}", address);
        return;  // closed here, unread
      }
      Place place = context_->counts().Take(address);
      if (!place) {
        logging::Debug("socks: {} is at its bound of connections", address);
        return;
      }
      std::make_shared<SocksHandshake>(loop_, std::move(client), context_, std::move(place))->Begin();
    });
  }

  const std::shared_ptr<SocksContext> context_;
  const std::vector<std::string> networks_;
};

}  // namespace detail

bool SocksClientAllowed(std::string_view address, const std::vector<std::string>& networks) {
  const auto bytes = AddressBytes(address);
  return bytes && InAnyNetwork(*bytes, networks);
}

bool SocksDestinationAllowed(std::string_view address, const SocksDestinationRules& rules) {
  const auto bytes = AddressBytes(address);
  if (!bytes || InAnyNetwork(*bytes, rules.never) || InAnyNetwork(*bytes, rules.own_addresses)) return false;
  return rules.any_destination || InAnyNetwork(*bytes, rules.lan_networks);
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
  auto context = std::make_shared<SocksContext>(options_, TotalBound(options_.max_connections));
  auto acceptor = std::make_shared<detail::SocksAcceptor>(EventLoop::Relays(), std::move(*listening),
                                                          std::move(context), std::move(networks));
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

// The LAN networks of the edge store: what a scan found and what the
// administrator added.
std::vector<std::string> StoredLanNetworks() {
  std::vector<std::string> networks;
  for (const emodels::Network& network : emodels::GetStore().GetNetworks()) networks.push_back(network.NetIPMask);
  return networks;
}

}  // namespace

SocksServerInst& GetSocksServer() {
  static SocksServerInst instance(
      "0.0.0.0", 1080,
      SocksOptions{.allowed_networks = MeshNetworks,
                   .destination_networks = StoredLanNetworks,
                   .any_destination = config::SettingOr("KALVESTA_SOCKS_ANY_DESTINATION", "0") == "1"});
  return instance;
}

}  // namespace kv::elib
