// The relays of proxied forwards: ProxyServer (listen, serve, stop), the
// addresses it takes, and the process's table of running relays.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "elib/elib.h"
#include "logging/logging.h"
#include "proxy_detail.h"

namespace kv::elib {
namespace detail {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

util::Result<HostPort> SplitHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return util::Fail(fmt::format("address {}: missing port", text));
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return util::Fail(fmt::format("address {}: an IPv6 address needs brackets", text));
  }
  const bool numeric = !port.empty() && port.size() <= 5 && std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
  if (!numeric || std::stoi(std::string(port)) > 65535)
    return util::Fail(fmt::format("address {}: port \"{}\" is not a number from 0 to 65535", text, port));
  return HostPort{std::string(host), std::string(port)};
}

util::Result<SocketAddress> Resolve(std::string_view text, int socket_type, bool listening) {
  auto parts = SplitHostPort(text);
  if (!parts) return std::unexpected(parts.error());
  if (listening && parts->host.empty()) parts->host = "0.0.0.0";
  addrinfo hints{};  // ai_family 0: IPv4 or IPv6
  hints.ai_socktype = socket_type;
  hints.ai_flags = AI_NUMERICSERV | (listening ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(parts->host.c_str(), parts->port.c_str(), &hints, &found); rc != 0)
    return util::Fail(fmt::format("address {}: {}", text, ::gai_strerror(rc)));
  SocketAddress address;
  address.length = std::min<socklen_t>(found->ai_addrlen, sizeof address.storage);
  std::memcpy(&address.storage, found->ai_addr, address.length);
  ::freeaddrinfo(found);
  return address;
}

}  // namespace

util::Result<SocketAddress> ResolveListenAddress(std::string_view text, int socket_type) {
  return Resolve(text, socket_type, true);
}

util::Result<SocketAddress> ResolveTargetAddress(std::string_view text, int socket_type) {
  auto address = Resolve(text, socket_type, false);
  if (address && ::ntohs(reinterpret_cast<const sockaddr_in*>(&address->storage)->sin_port) == 0)
    return util::Fail(fmt::format("address {}: a device needs a port other than 0", text));
  return address;
}

util::Status Listener::Serve() {
  auto watched = loop_.Watch(listening_.get(), EPOLLIN, [self = shared_from_this()](uint32_t) { self->OnReadable(); });
  if (!watched) return std::unexpected(watched.error());
  token_ = *watched;
  return {};
}

void Listener::Close() {
  loop_.Unwatch(token_);
  listening_.reset();
}

util::Result<util::UniqueFd> OpenListeningSocket(const detail::SocketAddress& address, bool udp) {
  util::UniqueFd fd(::socket(address.family(), (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return util::Fail("socket: " + util::ErrnoText(errno));
  if (!udp) {
    // A relay started again binds while connections of the one before it
    // still wait out TIME_WAIT on the port.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  // Relays listen on the node's mesh address, which the tunnel may not
  // carry yet (at start-up, before a login): they take it when it comes.
  const int on = 1;
  if (address.family() == AF_INET) ::setsockopt(fd.get(), IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
  else if (address.family() == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
  if (::bind(fd.get(), address.get(), address.length) != 0) return util::Fail("bind: " + util::ErrnoText(errno));
  if (!udp && ::listen(fd.get(), SOMAXCONN) != 0) return util::Fail("listen: " + util::ErrnoText(errno));
  return fd;
}

int BoundPort(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  // sin_port and sin6_port sit at the same place.
  return ::ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

}  // namespace detail

namespace {

util::Result<std::string> ParseProtocol(const std::string& protocol) {
  std::string lower = util::ToLower(protocol);
  if (lower != "tcp" && lower != "udp")
    return util::Fail(fmt::format("protocol \"{}\" is neither tcp nor udp", protocol));
  return lower;
}

using ServeFunction = util::Result<std::shared_ptr<detail::Listener>> (*)(EventLoop&, util::UniqueFd, detail::Target,
                                                                         const ProxyOptions&);

// Listening sockets are handed over to the event thread, which alone
// touches them and their relays from then on.
util::Result<std::shared_ptr<detail::Listener>> ServeOnLoop(ServeFunction serve, util::UniqueFd listening,
                                                            detail::Target target, const ProxyOptions& options) {
  util::Result<std::shared_ptr<detail::Listener>> served;
  EventLoop& loop = EventLoop::Relays();
  loop.Call([&] { served = serve(loop, std::move(listening), std::move(target), options); });
  return served;
}

}  // namespace

ProxyServer::ProxyServer(ProxyOptions options) : options_(options) {}

ProxyServer::~ProxyServer() { Stop(); }

util::Status ProxyServer::Start(const std::string& server, const std::string& target, const std::string& protocol) {
  if (active_) return util::Fail(fmt::format("proxy {} {}: already serving", protocol_, server_));
  logging::Debug("proxy: start {} {} -> {}", protocol, server, target);
  const auto fail = [&](const util::Error& error) {
    logging::Error("proxy {} {} -> {}: {}", protocol, server, target, error.msg);
    return util::Wrap(fmt::format("proxy {} {}: ", protocol, server), error);
  };
  const auto proto = ParseProtocol(protocol);
  if (!proto) return fail(proto.error());
  const bool udp = *proto == "udp";
  const int socket_type = udp ? SOCK_DGRAM : SOCK_STREAM;

  const auto listen_address = detail::ResolveListenAddress(server, socket_type);
  if (!listen_address) return fail(listen_address.error());
  auto device = detail::ResolveTargetAddress(target, socket_type);
  if (!device) return fail(device.error());
  auto listening = detail::OpenListeningSocket(*listen_address, udp);
  if (!listening) return fail(listening.error());

  port_ = detail::BoundPort(listening->get());
  detail::Target relay_target{*device, target};
  const auto served = udp ? ServeUDP(std::move(*listening), std::move(relay_target))
                          : ServeTCP(std::move(*listening), std::move(relay_target));
  if (!served) return fail(served.error());
  server_ = server;
  target_ = target;
  protocol_ = *proto;
  active_ = true;
  return {};
}

util::Status ProxyServer::ServeTCP(util::UniqueFd listening, detail::Target target) {
  auto served = ServeOnLoop(detail::ServeTcpListener, std::move(listening), std::move(target), options_);
  if (!served) return std::unexpected(served.error());
  listener_ = std::move(*served);
  return {};
}

util::Status ProxyServer::ServeUDP(util::UniqueFd listening, detail::Target target) {
  auto served = ServeOnLoop(detail::ServeUdpSocket, std::move(listening), std::move(target), options_);
  if (!served) return std::unexpected(served.error());
  listener_ = std::move(*served);
  return {};
}

void ProxyServer::Stop() {
  if (!active_.exchange(false)) return;
  logging::Debug("proxy: stop {} {} -> {}", protocol_, server_, target_);
  EventLoop::Relays().Call([this] {
    listener_->Close();
    listener_.reset();
  });
}

// ---------------------------------------------------------------- the table

namespace {

struct ProxyTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ProxyServer>> relays;
};

// Never destroyed: relays left at exit are not stopped on a loop that has gone.
ProxyTable& Table() {
  static auto* table = new ProxyTable;
  return *table;
}

}  // namespace

std::string ProxyKey(const std::string& server, const std::string& protocol) {
  return server + "," + util::ToLower(protocol);
}

util::Status EnableProxy(const std::string& server, const std::string& target, const std::string& protocol,
                         ProxyOptions options) {
  const std::string key = ProxyKey(server, protocol);
  ProxyTable& table = Table();
  std::lock_guard lock(table.mutex);
  if (const auto it = table.relays.find(key); it != table.relays.end()) {
    logging::Debug("proxy: stop previous {} {} -> {}", it->second->Protocol(), server, it->second->Target());
    it->second->Stop();
    table.relays.erase(it);
  }
  auto relay = std::make_shared<ProxyServer>(options);
  if (auto started = relay->Start(server, target, protocol); !started) return started;
  table.relays.emplace(key, std::move(relay));
  return {};
}

void StopAllProxies() {
  ProxyTable& table = Table();
  std::lock_guard lock(table.mutex);
  for (auto& [key, relay] : table.relays) relay->Stop();
  table.relays.clear();
}

std::shared_ptr<const ProxyServer> FindProxy(const std::string& key) {
  ProxyTable& table = Table();
  std::lock_guard lock(table.mutex);
  const auto it = table.relays.find(key);
  return it == table.relays.end() ? nullptr : it->second;
}

std::vector<std::string> ProxyKeys() {
  ProxyTable& table = Table();
  std::lock_guard lock(table.mutex);
  std::vector<std::string> keys;
  for (const auto& [key, relay] : table.relays) keys.push_back(key);
  return keys;
}

}  // namespace kv::elib
