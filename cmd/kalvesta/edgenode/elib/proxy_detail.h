// What the relay sources share: socket addresses, and the two kinds of
// listening relay (TCP acceptor, UDP exchanges) that run on the event loop.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>

#include "elib/elib.h"
#include "event_loop.h"

namespace kv::elib::detail {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The device a relay forwards to: its address and the text it was given as.
struct Target {
  SocketAddress address;
  std::string text;
};

// "host:port", "[v6]:port" or ":port" (every address) turned into a socket
// address. Listening addresses take port 0 (the system chooses); a device's
// address needs a port.
util::Result<SocketAddress> ResolveListenAddress(std::string_view text, int socket_type);
util::Result<SocketAddress> ResolveTargetAddress(std::string_view text, int socket_type);

// A bound socket, listening when it is TCP (SO_REUSEADDR, so a restarted
// listener binds while connections of the one before still wait out
// TIME_WAIT); "socket: ...", "bind: ..." or "listen: ..." when it cannot be.
util::Result<util::UniqueFd> OpenListeningSocket(const SocketAddress& address, bool udp);
// The port a socket is bound to; 0 when unknown.
int BoundPort(int fd);

// A listening socket served on the event loop, and what its relays need.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(EventLoop& loop, util::UniqueFd listening, Target target, const ProxyOptions& options)
      : loop_(loop), listening_(std::move(listening)), target_(std::move(target)), options_(options) {}
  virtual ~Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // On the loop thread: OnReadable runs whenever the listening socket is
  // readable, until Close.
  util::Status Serve();
  // On the loop thread: stops serving and closes the listening socket.
  virtual void Close();

 protected:
  virtual void OnReadable() = 0;

  EventLoop& loop_;
  util::UniqueFd listening_;
  const Target target_;
  const ProxyOptions options_;
  EventLoop::Token token_ = 0;
};

// Makes a listener of the kind and has it serve.
template <class Kind>
util::Result<std::shared_ptr<Listener>> StartServing(EventLoop& loop, util::UniqueFd listening, Target target,
                                                     const ProxyOptions& options) {
  auto listener = std::make_shared<Kind>(loop, std::move(listening), std::move(target), options);
  if (auto served = listener->Serve(); !served) return std::unexpected(served.error());
  return listener;
}

// On the loop thread: accepts connections on the listening TCP socket and
// relays each to the target.
util::Result<std::shared_ptr<Listener>> ServeTcpListener(EventLoop& loop, util::UniqueFd listening,
                                                         Target target, const ProxyOptions& options);
// On the loop thread: reads the listening UDP socket and relays each
// client's datagrams through an exchange of its own.
util::Result<std::shared_ptr<Listener>> ServeUdpSocket(EventLoop& loop, util::UniqueFd listening,
                                                       Target target, const ProxyOptions& options);

// Told on the loop thread how the connect ended (0 or the errno) before any
// byte is relayed, with the device's socket; false ends the connection.
using ConnectHook = std::function<bool(int error, int device_fd)>;

struct RelayOptions {
  std::chrono::milliseconds connect_timeout{5000};
  // No byte either way for this long ends the relay; zero: never.
  std::chrono::milliseconds idle_timeout{0};
  ConnectHook on_connect;
  // Called once on the loop thread when the connection has ended and its
  // descriptors are closed, however it ended.
  std::function<void()> on_end;
};

// On the loop thread: connects to the target and relays the accepted
// connection until both sides have ended.
void RelayTcpConnection(EventLoop& loop, util::UniqueFd client, const Target& target, RelayOptions options);

// A listening TCP socket's acceptor.
class TcpAcceptorBase : public Listener {
 public:
  using Listener::Listener;
  void Close() override;

 protected:
  using OnClient = std::function<void(util::UniqueFd client, const sockaddr_storage& peer)>;
  // Accepts the clients waiting, a batch at most. Out of descriptors or
  // memory the listening socket stays ready and a level-triggered watch
  // would spin: accepting pauses a moment instead.
  void AcceptWaiting(const OnClient& on_client);

 private:
  void PauseAccepting();

  EventLoop::TimerId resume_timer_ = 0;
};

}  // namespace kv::elib::detail
