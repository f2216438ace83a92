// TCP relays: the acceptor of a listening socket, and each accepted
// connection relayed to the device. Bytes move with splice() through one
// pipe per direction, so they never pass through this process's memory, and
// every connection is a small state machine on the event loop rather than a
// thread of its own.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "logging/logging.h"
#include "proxy_detail.h"

namespace kv::elib::detail {
namespace {

using namespace std::chrono_literals;

constexpr int kPipeBytes = 1024 * 1024;
constexpr int kAcceptsPerWake = 64;
constexpr auto kAcceptPause = 100ms;
// Edge-triggered: each wake-up moves bytes until the kernel says "would
// block", and the next change of either socket wakes the connection again.
constexpr uint32_t kConnectionEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

// One direction of a relayed connection: bytes read from `from` wait in the
// pipe until `to` takes them.
struct Flow {
  int from = -1;
  int to = -1;
  util::UniqueFd pipe_out;  // read end
  util::UniqueFd pipe_in;   // write end
  size_t capacity = 0;
  size_t buffered = 0;
  uint64_t moved = 0;  // bytes into and out of the pipe so far
  bool source_ended = false;
  bool sink_shut = false;
};

util::Status OpenPipe(Flow& flow, int from, int to) {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return util::Fail("pipe: " + util::ErrnoText(errno));
  flow.pipe_out.reset(ends[0]);
  flow.pipe_in.reset(ends[1]);
  // A bigger pipe moves more per call. Past the user's pipe allowance the
  // system refuses, and the default size stays.
  ::fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
  const int size = ::fcntl(ends[1], F_GETPIPE_SZ);
  flow.capacity = size > 0 ? static_cast<size_t>(size) : 65536;
  flow.from = from;
  flow.to = to;
  return {};
}

// Moves what the source has to the sink until either would block. Once the
// source has ended and all it sent is delivered, the sink's sending side is
// shut (the standard half-close): the peer sees the end of the stream while
// the other direction keeps flowing, so a client that has finished sending
// still receives the device's data until the device closes.
util::Status Pump(Flow& flow) {
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  while (!flow.sink_shut) {
    if (flow.buffered > 0) {
      const ssize_t sent = ::splice(flow.pipe_out.get(), nullptr, flow.to, nullptr, flow.buffered, kFlags);
      if (sent > 0) {
        flow.buffered -= static_cast<size_t>(sent);
        flow.moved += static_cast<uint64_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno == EAGAIN) return {};
      return util::Fail("send: " + util::ErrnoText(sent < 0 ? errno : EPIPE));
    }
    if (flow.source_ended) {
      if (::shutdown(flow.to, SHUT_WR) != 0 && errno != ENOTCONN)
        return util::Fail("shutdown: " + util::ErrnoText(errno));
      flow.sink_shut = true;
      return {};
    }
    const ssize_t received = ::splice(flow.from, nullptr, flow.pipe_in.get(), nullptr, flow.capacity, kFlags);
    if (received > 0) {
      flow.buffered = static_cast<size_t>(received);
      flow.moved += static_cast<uint64_t>(received);
    } else if (received == 0) {
      flow.source_ended = true;
    } else if (errno == EAGAIN) {
      return {};
    } else if (errno != EINTR) {
      return util::Fail("receive: " + util::ErrnoText(errno));
    }
  }
  return {};
}

int PendingSocketError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// One accepted connection: connecting to the device, then relaying both
// ways until both directions have ended, one fails or it stays idle.
class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  TcpConnection(EventLoop& loop, util::UniqueFd client, std::string target, RelayOptions options)
      : loop_(loop),
        client_(std::move(client)),
        target_(std::move(target)),
        on_connect_(std::move(options.on_connect)),
        on_end_(std::move(options.on_end)),
        idle_timeout_(options.idle_timeout) {}

  void Begin(const SocketAddress& device, std::chrono::milliseconds connect_timeout) {
    device_.reset(::socket(device.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (device_.get() < 0) return FailConnect(errno);
    const bool connected = ::connect(device_.get(), device.get(), device.length) == 0;
    if (!connected && errno != EINPROGRESS) return FailConnect(errno);

    auto self = shared_from_this();
    auto client_watch = loop_.Watch(client_.get(), kConnectionEvents, [self](uint32_t events) { self->OnClient(events); });
    if (!client_watch) return FailConnect(EIO, client_watch.error().msg);
    client_token_ = *client_watch;
    auto device_watch = loop_.Watch(device_.get(), kConnectionEvents, [self](uint32_t events) { self->OnDevice(events); });
    if (!device_watch) return FailConnect(EIO, device_watch.error().msg);
    device_token_ = *device_watch;

    if (connected) return Connected();
    connect_timer_ = loop_.After(connect_timeout, [self, connect_timeout] {
      self->connect_timer_ = 0;
      self->FailConnect(ETIMEDOUT, fmt::format("no answer within {} ms", connect_timeout.count()));
    });
  }

 private:
  void OnClient(uint32_t events) {
    if (!connecting_) return Relay(events, upstream_, downstream_);
    if (events & (EPOLLERR | EPOLLHUP)) {
      logging::Debug("proxy: the client left before {} answered", target_);
      End();
    }
  }

  void OnDevice(uint32_t events) {
    if (!connecting_) return Relay(events, downstream_, upstream_);
    if (const int error = PendingSocketError(device_.get()); error != 0) return FailConnect(error);
    if (events & EPOLLOUT) Connected();
  }

  void Connected() {
    connecting_ = false;
    loop_.Cancel(connect_timer_);
    if (on_connect_ && !std::exchange(on_connect_, {})(0, device_.get())) return End();
    if (auto opened = OpenPipe(upstream_, client_.get(), device_.get()); !opened) return FailRelay(opened.error());
    if (auto opened = OpenPipe(downstream_, device_.get(), client_.get()); !opened) return FailRelay(opened.error());
    last_moved_at_ = EventLoop::Clock::now();
    if (idle_timeout_.count() > 0) WatchIdle(idle_timeout_);
    constexpr uint32_t kAll = EPOLLIN | EPOLLOUT;
    Relay(kAll, upstream_, downstream_);
  }

  uint64_t MovedBytes() const { return upstream_.moved + downstream_.moved; }

  // One timer per idle period rather than one per byte moved: when it fires
  // early because bytes have moved since, it is set for the time left.
  void WatchIdle(EventLoop::Clock::duration delay) {
    idle_timer_ = loop_.After(delay, [self = shared_from_this()] {
      self->idle_timer_ = 0;
      const auto idle = EventLoop::Clock::now() - self->last_moved_at_;
      if (idle < self->idle_timeout_) return self->WatchIdle(self->idle_timeout_ - idle);
      logging::Debug("proxy: relay with {} idle for {} ms", self->target_, self->idle_timeout_.count());
      self->End();
    });
  }

  // A socket's events move the flow it is the source of (readable) and the
  // flow it is the sink of (writable); an error or hang-up moves both so
  // that the error comes out.
  void Relay(uint32_t events, Flow& sourced, Flow& sunk) {
    const uint64_t moved_before = MovedBytes();
    const bool failed = events & (EPOLLERR | EPOLLHUP);
    if (failed || (events & (EPOLLIN | EPOLLRDHUP))) {
      if (auto pumped = Pump(sourced); !pumped) return FailRelay(pumped.error());
    }
    if (failed || (events & EPOLLOUT)) {
      if (auto pumped = Pump(sunk); !pumped) return FailRelay(pumped.error());
    }
    if (MovedBytes() != moved_before) last_moved_at_ = EventLoop::Clock::now();
    if (upstream_.sink_shut && downstream_.sink_shut) End();
  }

  void FailConnect(int error, const std::string& reason = {}) {
    logging::Error("proxy: connect to {}: {}", target_, reason.empty() ? util::ErrnoText(error) : reason);
    if (on_connect_) std::exchange(on_connect_, {})(error, device_.get());
    End();
  }

  void FailRelay(const util::Error& error) {
    logging::Debug("proxy: relay with {}: {}", target_, error.msg);
    End();
  }

  // Drops the connection's descriptors; the loop drops its handlers (and
  // with them this object) after the current batch of events.
  void End() {
    loop_.Cancel(connect_timer_);
    loop_.Cancel(idle_timer_);
    connect_timer_ = idle_timer_ = 0;
    loop_.Unwatch(client_token_);
    loop_.Unwatch(device_token_);
    client_token_ = device_token_ = 0;
    upstream_ = Flow{};
    downstream_ = Flow{};
    client_.reset();
    device_.reset();
    if (on_end_) std::exchange(on_end_, {})();
  }

  EventLoop& loop_;
  util::UniqueFd client_;
  util::UniqueFd device_;
  const std::string target_;
  ConnectHook on_connect_;
  std::function<void()> on_end_;
  const std::chrono::milliseconds idle_timeout_;
  bool connecting_ = true;
  EventLoop::Token client_token_ = 0;
  EventLoop::Token device_token_ = 0;
  EventLoop::TimerId connect_timer_ = 0;
  EventLoop::TimerId idle_timer_ = 0;
  EventLoop::Clock::time_point last_moved_at_;
  Flow upstream_;    // client to device
  Flow downstream_;  // device to client
};

class TcpAcceptor final : public TcpAcceptorBase {
 public:
  using TcpAcceptorBase::TcpAcceptorBase;

 private:
  void OnReadable() override {
    AcceptWaiting([this](util::UniqueFd client, const sockaddr_storage&) {
      RelayTcpConnection(loop_, std::move(client), target_, {.connect_timeout = options_.connect_timeout});
    });
  }
};

}  // namespace

void TcpAcceptorBase::Close() {
  loop_.Cancel(resume_timer_);
  resume_timer_ = 0;
  Listener::Close();
}

void TcpAcceptorBase::AcceptWaiting(const OnClient& on_client) {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd =
        ::accept4(listening_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      on_client(util::UniqueFd(fd), peer);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else if (errno != EINTR && errno != ECONNABORTED) {
      logging::Error("proxy: accept for {}: {}", target_.text, util::ErrnoText(errno));
      return PauseAccepting();
    }
  }
}

void TcpAcceptorBase::PauseAccepting() {
  (void)loop_.Modify(token_, 0);
  resume_timer_ = loop_.After(kAcceptPause, [self = shared_from_this(), this] {
    resume_timer_ = 0;
    (void)loop_.Modify(token_, EPOLLIN);
  });
}

util::Result<std::shared_ptr<Listener>> ServeTcpListener(EventLoop& loop, util::UniqueFd listening, Target target,
                                                         const ProxyOptions& options) {
  return StartServing<TcpAcceptor>(loop, std::move(listening), std::move(target), options);
}

void RelayTcpConnection(EventLoop& loop, util::UniqueFd client, const Target& target, RelayOptions options) {
  const auto connect_timeout = options.connect_timeout;
  auto connection = std::make_shared<TcpConnection>(loop, std::move(client), target.text, std::move(options));
  connection->Begin(target.address, connect_timeout);
}

}  // namespace kv::elib::detail
