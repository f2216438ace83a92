// The listener, the connections and their calls, all served by one set of
// threads waiting on one epoll set.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "rpcserver/callers.h"
#include "rpcserver/rpcserver.h"

namespace kv::rpcserver {
namespace {

using common::Header;
using common::Message;
using common::ValueMap;

struct Method {
  std::string service, name;
};

std::optional<Method> SplitMethod(const std::string& method) {
  const auto dot = method.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == method.size()) return std::nullopt;
  return Method{method.substr(0, dot), method.substr(dot + 1)};
}

// Accept failures that say nothing about the listener itself.
bool IsTemporaryAcceptError(int err) {
  switch (err) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case EPERM:
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Out of descriptors or memory: retrying at once would only spin.
bool NeedsPause(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

util::Result<int> ListenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return util::Fail("bind: socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::Fail("socket: " + util::ErrnoText(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return util::Fail("bind: " + util::ErrnoText(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return util::Fail("listen: " + util::ErrnoText(err));
  }
  return fd;
}

struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileID&) const = default;
};

std::optional<FileID> IdentifyFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileID{st.st_dev, st.st_ino};
}

}  // namespace

bool SocketAnswers(const std::string& path) {
  sockaddr_un addr{.sun_family = AF_UNIX};
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd.get() >= 0 && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

util::Status RemoveSocketFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    const auto err = util::Fail(fmt::format("lstat {}: {}", path, util::ErrnoText(errno)));
    logging::Debug("Error checking socket file: {}", err.error().msg);
    return err;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const auto err = util::Fail(fmt::format("remove {}: {}", path, util::ErrnoText(errno)));
    logging::Debug("Error removing socket file: {}", err.error().msg);
    return err;
  }
  return {};
}

// ---------------------------------------------------------------- handlers

class HandlerTable {
 public:
  util::Status Register(const std::string& method, EncodedHandler handler) {
    const auto parts = SplitMethod(method);
    if (!parts || !handler) return util::Fail("rpc: cannot register \"" + method + "\": not Service.Method");
    std::unique_lock lock(mu_);
    if (!handlers_.emplace(method, std::move(handler)).second)
      return util::Fail("rpc: method already registered: " + method);
    services_.insert(parts->service);
    return {};
  }

  // The call's outcome; a throwing handler fails the call, never the server.
  util::Status Call(const CallContext& caller, const std::string& method, const ValueMap& args,
                    EncodedReply& reply) const {
    EncodedHandler handler;
    {
      std::shared_lock lock(mu_);
      const auto parts = SplitMethod(method);
      if (!parts) return util::Fail("rpc: service/method request ill-formed: " + method);
      if (!services_.contains(parts->service)) return util::Fail("rpc: can't find service " + method);
      const auto it = handlers_.find(method);
      if (it == handlers_.end()) return util::Fail("rpc: can't find method " + method);
      handler = it->second;
    }
    try {
      return handler(caller, args, reply);
    } catch (const std::exception& e) {
      return util::Fail(fmt::format("rpc: {} failed: {}", method, e.what()));
    } catch (...) {
      return util::Fail(fmt::format("rpc: {} failed", method));
    }
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, EncodedHandler> handlers_;
  std::set<std::string> services_;
};

// ---------------------------------------------------------------- connection

namespace {

// One request read off a connection: a call, or the error that answers a
// request whose header could be read but not its body.
struct Call {
  Message request;
  std::string decode_error;
  std::size_t frame_size = 0;  // the bytes it came in, held until it is answered
};

using Clock = std::chrono::steady_clock;

// The bounds one connection keeps, from the server's options.
struct ConnectionLimits {
  std::size_t max_calls;
  std::size_t max_payload;
  std::chrono::milliseconds request_time;
  std::chrono::milliseconds lifetime;
};

// One client. Its bytes are read by one task at a time: the thread that got
// its readiness (each connection is armed for one wake-up at a time), or the
// call that frees a slot after the bound on calls paused the reading.
// Replies go out as calls finish, each tagged with its request's number. The
// connection closes when its reading has ended and its last call is done.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Next { kWait, kPaused, kEnded };  // what its reader does after a read
  using Post = std::function<void(Call)>;

  // share: what the caller holds of the server (null for root, who is not
  // counted), charged with every byte received until it is answered.
  Connection(const HandlerTable& handlers, int fd, CallContext caller, const ConnectionLimits& limits,
             CallerLimits& callers, std::shared_ptr<CallerShare> share)
      : handlers_(handlers), fd_(fd), caller_(std::move(caller)), limits_(limits),
        callers_(callers), share_(std::move(share)), idle_limit_(ReceiveTimeout(fd_.get())),
        timer_(idle_limit_.count() > 0 || limits_.request_time.count() > 0 || limits_.lifetime.count() > 0
                   ? ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)
                   : -1) {}
  // The client learns at once that the connection is over.
  ~Connection() {
    Shutdown();
    if (share_) callers_.Leave(*share_, held_.load());
  }

  int fd() const { return fd_.get(); }
  // Unblocks a reply being written; running calls still finish.
  void Shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

  // Reads what the socket holds without waiting. The first whole request
  // goes to `first` for the reader to run itself; any further ones to post.
  Next ReadAvailable(std::optional<Call>& first, const Post& post) {
    char chunk[64 * 1024];
    // A busy client yields to the others after a few chunks.
    for (int round = 0; round < 16; ++round) {
      switch (TakeFrames(first, post)) {
        case Taken::kBroken: return Next::kEnded;
        case Taken::kFull:
          if (PauseWhenFull()) return Next::kPaused;
          continue;  // a call ended meanwhile
        case Taken::kNeedBytes: break;
      }
      DropTakenBytes();
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        if (!Charge(static_cast<std::size_t>(n))) {
          logging::Debug("rpc: closing connection: its caller holds too many unanswered bytes");
          return Next::kEnded;
        }
        if (in_.empty()) request_started_ = Clock::now();
        in_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        if (in_used_ < in_.size()) logging::Debug("rpc: closing connection: common: read: unexpected end of stream");
        return Next::kEnded;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Next::kWait;
      if (errno != EINTR) {
        logging::Debug("rpc: closing connection: common: read: {}", util::ErrnoText(errno));
        return Next::kEnded;
      }
    }
    return Next::kWait;
  }

  // Answers the call; true when the reading it had paused goes on in the
  // caller's task.
  bool Run(const Call& call) {
    if (!call.decode_error.empty()) {
      WriteReply({call.request.header.method, call.request.header.seq, call.decode_error});
    } else {
      EncodedReply reply;
      const util::Status status = handlers_.Call(caller_, call.request.header.method, call.request.body, reply);
      if (!status) reply = {};
      WriteReply({call.request.header.method, call.request.header.seq, status ? "" : status.error().msg}, reply);
    }
    Release(call.frame_size);
    std::lock_guard lock(mu_);
    --in_flight_;
    return std::exchange(paused_, false);
  }

  // While it waits for bytes a timer runs to the first of its limits: a
  // socket given a receive timeout (SO_RCVTIMEO) is let go when it sends
  // nothing for that long, a request must come whole within the request
  // time from its first byte, and the connection may have a lifetime. A
  // trickle of bytes restarts none but the first.
  int timer() const { return timer_.get(); }
  // When the timer is due if the connection waits from now on; its reader's.
  Clock::time_point TimerDue() const {
    auto due = Clock::time_point::max();
    if (idle_limit_.count() > 0) due = Clock::now() + std::chrono::duration_cast<Clock::duration>(idle_limit_);
    if (limits_.request_time.count() > 0 && in_.size() > in_used_)
      due = std::min(due, request_started_ + limits_.request_time);
    if (limits_.lifetime.count() > 0) due = std::min(due, accepted_ + limits_.lifetime);
    return due;
  }
  void StartTimer(Clock::time_point due) {
    if (timer_.get() < 0) return;
    const auto now = Clock::now();
    itimerspec spec{};
    if (due != Clock::time_point::max()) {
      // A zero value would disarm the timer: one passed already fires at once.
      const auto left = std::max<Clock::duration>(due - now, std::chrono::nanoseconds(1));
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      spec.it_value.tv_sec = secs.count();
      spec.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count();
    }
    ::timerfd_settime(timer_.get(), 0, &spec, nullptr);
  }

  // Whoever turns kArmed into another state owns what comes next: the
  // reading (on bytes) or the end of the connection (on its idle timer).
  enum State { kReading, kArmed, kTimedOut };
  std::atomic<int> state{kReading};
  bool in_epoll = false;  // set by its reader

 private:
  enum class Taken { kNeedBytes, kFull, kBroken };

  Taken TakeFrames(std::optional<Call>& first, const Post& post) {
    while (true) {
      const std::string_view buffered = std::string_view(in_).substr(in_used_);
      if (buffered.size() < common::kFramePrefixSize) return Taken::kNeedBytes;
      const auto length = common::PayloadLength(buffered.substr(0, common::kFramePrefixSize));
      if (!length) {
        logging::Debug("rpc: closing connection: {}", length.error().msg);
        return Taken::kBroken;
      }
      if (*length > limits_.max_payload) {
        logging::Debug("rpc: closing connection: a request of {} bytes is above the limit of {}", *length,
                       limits_.max_payload);
        return Taken::kBroken;
      }
      if (buffered.size() - common::kFramePrefixSize < *length) return Taken::kNeedBytes;
      auto call = Decode(buffered.substr(common::kFramePrefixSize, *length));
      if (!call) return Taken::kBroken;
      if (!TakeSlot()) return Taken::kFull;  // the frame stays for later
      call->frame_size = common::kFramePrefixSize + *length;
      in_used_ += call->frame_size;
      // The next request's bytes, if any came along, start its clock now.
      request_started_ = Clock::now();
      if (!first) first = std::move(*call);
      else post(std::move(*call));
    }
  }

  // Nothing when the bytes cannot be a request of this channel.
  std::optional<Call> Decode(std::string_view payload) {
    std::optional<Header> header;
    auto request = common::DecodePayload(payload, &header);
    if (request) return Call{std::move(*request), {}};
    if (!header) {
      logging::Debug("rpc: closing connection: {}", request.error().msg);
      return std::nullopt;
    }
    // The header names the call, so it can be answered and the connection kept.
    return Call{{std::move(*header), {}}, "rpc: cannot decode request: " + request.error().msg};
  }

  bool TakeSlot() {
    std::lock_guard lock(mu_);
    if (in_flight_ >= limits_.max_calls) return false;
    ++in_flight_;
    return true;
  }
  // True when the reading must wait for a call to end.
  bool PauseWhenFull() {
    std::lock_guard lock(mu_);
    paused_ = in_flight_ >= limits_.max_calls;
    return paused_;
  }

  void WriteReply(Header header, const EncodedReply& reply = {}) {
    // Each thread keeps its buffer, so a large reply costs no fresh pages
    // at every call; a rare huge one is not kept.
    constexpr std::size_t kKeptBuffer = 1 << 20;
    thread_local std::string frame;
    if (auto encoded = common::EncodeFrame(header, reply.values, reply.encoded, frame); !encoded) {
      // A reply that cannot travel still tells the caller why.
      header.error = "rpc: cannot encode reply: " + encoded.error().msg;
      if (!common::EncodeFrame(header, {}, {}, frame)) return;
    }
    {
      std::lock_guard lock(write_mu_);  // one reply at a time on the stream
      if (auto written = common::WriteFrame(fd_.get(), frame); !written)
        logging::Debug("rpc: writing reply to {}: {}", header.method, written.error().msg);
    }
    if (frame.capacity() > kKeptBuffer) std::string().swap(frame);
  }

  // Bytes received count against the caller until their request is
  // answered; the bytes of requests taken leave the buffer before the next
  // read, and a large buffer is not kept once empty.
  bool Charge(std::size_t bytes) {
    if (share_ && !callers_.Charge(*share_, bytes)) return false;
    held_ += bytes;
    return true;
  }
  void Release(std::size_t bytes) {
    if (bytes == 0) return;
    held_ -= bytes;
    if (share_) callers_.Release(*share_, bytes);
  }
  void DropTakenBytes() {
    constexpr std::size_t kKeptBuffer = 64 * 1024;
    in_.erase(0, in_used_);
    in_used_ = 0;
    if (in_.empty() && in_.capacity() > kKeptBuffer) std::string().swap(in_);
  }

  static std::chrono::microseconds ReceiveTimeout(int fd) {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return {};
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  }

  const HandlerTable& handlers_;
  util::UniqueFd fd_;
  const CallContext caller_;
  const ConnectionLimits limits_;
  CallerLimits& callers_;
  const std::shared_ptr<CallerShare> share_;
  std::atomic<std::size_t> held_{0};  // bytes received and not yet answered or dropped
  const Clock::time_point accepted_ = Clock::now();
  const std::chrono::microseconds idle_limit_;
  util::UniqueFd timer_;

  // The reader's own: bytes received, how many of them are taken, and when
  // the first byte of the request being received came.
  std::string in_;
  std::size_t in_used_ = 0;
  Clock::time_point request_started_;

  std::mutex write_mu_;
  std::mutex mu_;  // guards the fields below
  std::size_t in_flight_ = 0;  // calls queued or running
  bool paused_ = false;        // reading waits for a call to end
};

}  // namespace

// ---------------------------------------------------------------- server

// Every thread of the server waits on one epoll set holding the listener,
// the connections and a queue of posted calls. The thread a request wakes
// runs that call itself, so a call costs no hand-over to another thread:
// on a small machine a wake-up costs as much as a quick call. Whenever no
// thread is left waiting, one more starts, so a slow call never holds up
// the others; threads idle for a while end, down to one.
struct Server::Impl {
  explicit Impl(ServerOptions opts)
      : options(std::move(opts)),
        epoll(::epoll_create1(EPOLL_CLOEXEC)),
        posted_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)),
        quit_fd(::eventfd(0, EFD_CLOEXEC)) {
    Watch(posted_fd.get(), &posted_fd, EPOLLIN);
    Watch(quit_fd.get(), &quit_fd, EPOLLIN);
  }

  ServerOptions options;
  HandlerTable handlers;

  std::mutex stop_mu;  // the stop lock: guards the fields below
  std::condition_variable run_cv;
  bool stopped = false;
  bool listener_failed = false;
  int listener = -1;
  std::string socket_path;          // empty when the listener is not ours to clean
  std::optional<FileID> socket_id;  // the file our bind made

  std::mutex accept_mu;  // held while accepting, so the listener is not closed under it
  bool listening = false;

  util::UniqueFd epoll, posted_fd, quit_fd;

  // Before the queue and the map: the connections they hold count down here.
  CallerLimits callers{{.connections_per_caller = options.max_connections_per_caller,
                        .connections = options.max_connections,
                        .bytes_per_caller = options.max_request_bytes_per_caller,
                        .bytes = options.max_request_bytes}};

  std::mutex posted_mu;
  std::deque<std::function<void()>> posted;

  std::mutex conns_mu;
  std::map<const Connection*, std::shared_ptr<Connection>> conns;  // those being read

  std::mutex threads_mu;  // guards the fields below
  bool quitting = false;
  std::list<std::thread> threads, exited;
  std::atomic<int> waiting{0};  // threads in epoll_wait

  void Watch(int fd, void* tag, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = tag;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &ev);
  }

  void RemoveOwnSocket() {
    // Never the file of a server that took the path over since.
    if (socket_path.empty() || IdentifyFile(socket_path) != socket_id) return;
    (void)RemoveSocketFile(socket_path);
    socket_path.clear();
  }

  // ------------------------------------------------ threads

  // One more thread when none is left waiting for events.
  void EnsureWaiter() {
    if (waiting.load() > 0) return;
    std::lock_guard lock(threads_mu);
    if (quitting) return;
    for (std::thread& t : exited) t.join();  // each has left Work already
    exited.clear();
    threads.emplace_front();
    threads.front() = std::thread([this, self = threads.begin()] { Work(self); });
  }

  void Work(std::list<std::thread>::iterator self) {
    const int idle_ms = static_cast<int>(std::max<int64_t>(options.idle_worker_exit.count(), 1));
    int timeout = idle_ms;
    while (true) {
      ++waiting;
      epoll_event ev{};
      const int n = ::epoll_wait(epoll.get(), &ev, 1, timeout);
      --waiting;
      if (n < 0 && errno != EINTR) {
        logging::Error("rpc: waiting for requests: {}", util::ErrnoText(errno));
        timeout = 100;  // never a busy loop
        continue;
      }
      if (n == 0) {
        // Idle: this thread ends unless it is the last one waiting.
        std::lock_guard lock(threads_mu);
        if (quitting) return;
        if (waiting.load() > 0) {
          exited.splice(exited.end(), threads, self);
          return;
        }
        timeout = -1;
        continue;
      }
      if (n < 0) continue;
      timeout = idle_ms;
      if (ev.data.ptr == &quit_fd) return;
      EnsureWaiter();
      Handle(ev.data.ptr);
    }
  }

  // A connection's own events carry its address; its idle timer's, the
  // address with the low bit set.
  static void* TimerTag(const Connection* conn) { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(conn) | 1); }

  void Handle(void* tag) {
    if (tag == &listener) return AcceptOne();
    if (tag == &posted_fd) return RunPosted();
    const auto bits = reinterpret_cast<uintptr_t>(tag);
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(conns_mu);
      if (const auto it = conns.find(reinterpret_cast<const Connection*>(bits & ~uintptr_t{1})); it != conns.end())
        conn = it->second;
    }
    if (!conn) return;
    int armed = Connection::kArmed;
    const bool timer = (bits & 1) != 0;
    uint64_t ticks = 0;  // a wake-up left over from a connection gone since finds no expiry
    if (timer && ::read(conn->timer(), &ticks, sizeof ticks) != sizeof ticks) return;
    if (!conn->state.compare_exchange_strong(armed, timer ? Connection::kTimedOut : Connection::kReading)) return;
    if (!timer) return Serve(std::move(conn));
    logging::Debug("rpc: closing connection: it sent nothing, or too slowly, for its time limit");
    Forget(*conn);
  }

  // ------------------------------------------------ connections

  void AcceptOne() {
    int fd = -1;
    {
      std::lock_guard lock(accept_mu);
      if (!listening) return;
      fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      const int err = errno;
      if (fd < 0 && !IsTemporaryAcceptError(err)) {
        ListenerFailed();
        return;
      }
      if (fd < 0 && err != EINTR && err != EAGAIN && err != ECONNABORTED) {
        logging::Logf(options.accept_error_level, "Error accepting connection: {}", util::ErrnoText(err));
        // Out of descriptors or memory: retrying at once would only spin.
        if (NeedsPause(err)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ArmListener(EPOLL_CTL_MOD);
    }
    if (fd >= 0) StartConnection(fd);
  }

  // With accept_mu held.
  void ArmListener(int op) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = &listener;
    if (::epoll_ctl(epoll.get(), op, listener, &ev) != 0) ListenerFailed();
  }

  void ListenerFailed() {
    std::lock_guard lock(stop_mu);
    listener_failed = true;
    run_cv.notify_all();
  }

  // The request usually comes with the connection: it is read at once.
  void StartConnection(int fd) {
    CallContext caller = PeerContext(fd);
    const std::string key = CallerKey(caller);
    std::shared_ptr<CallerShare> share;
    if (!key.empty() && !(share = callers.Admit(key))) {
      logging::Debug("rpc: closing a new connection: its caller ({}) or all callers hold as many as they may", key);
      ::close(fd);
      return;
    }
    const ConnectionLimits limits{.max_calls = options.max_calls_per_connection,
                                  .max_payload = options.max_request_payload,
                                  .request_time = options.request_time_limit,
                                  .lifetime = options.connection_time_limit};
    auto conn = std::make_shared<Connection>(handlers, fd, std::move(caller), limits, callers,
                                             std::move(share));
    {
      std::lock_guard lock(conns_mu);
      conns.emplace(conn.get(), conn);
    }
    if (conn->timer() >= 0) Watch(conn->timer(), TimerTag(conn.get()), 0);  // armed with the reading
    Serve(std::move(conn));
  }

  // Reads the connection, arms it for more before running the first request
  // itself (so a slow one does not hold up the next), and goes on reading
  // when a finished call frees the slot the reading waited for.
  void Serve(std::shared_ptr<Connection> conn) {
    while (conn) {
      std::optional<Call> call;
      const auto next = conn->ReadAvailable(call, [&](Call more) { PostCall(conn, std::move(more)); });
      if (next == Connection::Next::kWait) Arm(conn);
      if (next == Connection::Next::kEnded) Forget(*conn);
      if (!call) return;
      if (!conn->Run(*call)) conn.reset();
    }
  }

  void Arm(const std::shared_ptr<Connection>& conn) {
    const auto due = conn->TimerDue();  // read while this thread is still its reader
    const int op = std::exchange(conn->in_epoll, true) ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = conn.get();
    conn->state = Connection::kArmed;
    if (::epoll_ctl(epoll.get(), op, conn->fd(), &ev) != 0) {
      logging::Debug("rpc: closing connection: epoll: {}", util::ErrnoText(errno));
      conn->state = Connection::kReading;
      Forget(*conn);
      return;
    }
    // From here on an event may have made another thread its reader; the
    // timer, armed by either, only ends a connection still armed.
    if (conn->timer() >= 0) {
      conn->StartTimer(due);
      ev.data.ptr = TimerTag(conn.get());
      ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, conn->timer(), &ev);
    }
  }

  // Its reading has ended; the calls that run keep it until they are done.
  void Forget(Connection& conn) {
    if (conn.in_epoll) ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, conn.fd(), nullptr);
    if (conn.timer() >= 0) ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, conn.timer(), nullptr);
    conn.in_epoll = false;
    std::shared_ptr<Connection> last;  // may be the last reference: let it go unlocked
    std::lock_guard lock(conns_mu);
    if (const auto it = conns.find(&conn); it != conns.end()) {
      last = std::move(it->second);
      conns.erase(it);
    }
  }

  // A further request of the same read, for a waiting thread.
  void PostCall(const std::shared_ptr<Connection>& conn, Call call) {
    {
      std::lock_guard lock(posted_mu);
      posted.push_back([this, conn, call = std::move(call)] {
        if (conn->Run(call)) Serve(conn);
      });
    }
    const uint64_t one = 1;
    (void)!::write(posted_fd.get(), &one, sizeof one);
  }

  void RunPosted() {
    uint64_t count = 0;
    if (::read(posted_fd.get(), &count, sizeof count) != sizeof count) return;  // another took it
    std::function<void()> task;
    {
      std::lock_guard lock(posted_mu);
      if (posted.empty()) return;
      task = std::move(posted.front());
      posted.pop_front();
    }
    task();
  }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  Stop();
  {
    std::lock_guard lock(impl_->conns_mu);
    for (const auto& [ptr, conn] : impl_->conns) conn->Shutdown();
  }
  std::list<std::thread> threads;
  {
    std::lock_guard lock(impl_->threads_mu);
    impl_->quitting = true;
    threads.splice(threads.end(), impl_->threads);
    threads.splice(threads.end(), impl_->exited);
  }
  // Every thread sees the quit signal when its running call is done.
  const uint64_t one = 1;
  (void)!::write(impl_->quit_fd.get(), &one, sizeof one);
  for (std::thread& t : threads) t.join();
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->listener >= 0) ::close(impl_->listener);
}

util::Status Server::Register(const std::string& method, Handler handler) {
  if (!handler) return impl_->handlers.Register(method, nullptr);
  return impl_->handlers.Register(
      method, [handler = std::move(handler)](const CallContext& caller, const ValueMap& args, EncodedReply& reply) {
        return handler(caller, args, reply.values);
      });
}

util::Status Server::RegisterEncoded(const std::string& method, EncodedHandler handler) {
  return impl_->handlers.Register(method, std::move(handler));
}

util::Status Server::Open(const std::string& path) {
  if (!impl_->options.name.empty()) logging::Debug("Starting {} on {}...", impl_->options.name, path);
  (void)RemoveSocketFile(path);
  auto fd = ListenUnix(path);
  if (!fd) return util::Fail(fmt::format("Error listening on {}: {}", path, fd.error().msg));
  if (auto adopted = Adopt(*fd); !adopted) {
    ::unlink(path.c_str());
    return adopted;
  }
  {
    std::lock_guard lock(impl_->stop_mu);
    impl_->socket_path = path;
    impl_->socket_id = IdentifyFile(path);
  }
  if (::chmod(path.c_str(), 0666) != 0)
    return util::Fail(fmt::format("Error changing socket file permissions: chmod {}: {}", path,
                                  util::ErrnoText(errno)));
  return {};
}

util::Status Server::Adopt(int listener_fd) {
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->listener >= 0) {
    ::close(listener_fd);
    return util::Fail("rpc: the server already has a listener");
  }
  impl_->listener = listener_fd;
  if (impl_->stopped) ::shutdown(listener_fd, SHUT_RDWR);
  return {};
}

void Server::Run() {
  Impl& impl = *impl_;
  bool serve = false;
  {
    std::lock_guard lock(impl.stop_mu);
    if (impl.listener < 0) return;
    serve = !impl.stopped && !impl.listener_failed;
  }
  // The accept lock is never taken with the stop lock held: a failing
  // accept takes them the other way round.
  if (serve) {
    {
      std::lock_guard accepting(impl.accept_mu);
      // Non-blocking: a thread woken for it after another took the connection must not wait.
      ::fcntl(impl.listener, F_SETFL, ::fcntl(impl.listener, F_GETFL) | O_NONBLOCK);
      impl.listening = true;
      impl.ArmListener(EPOLL_CTL_ADD);
    }
    impl.EnsureWaiter();
    std::unique_lock lock(impl.stop_mu);
    impl.run_cv.wait(lock, [&] { return impl.stopped || impl.listener_failed; });
  }
  {
    std::lock_guard accepting(impl.accept_mu);
    if (impl.listening) ::epoll_ctl(impl.epoll.get(), EPOLL_CTL_DEL, impl.listener, nullptr);
    impl.listening = false;
  }
  std::lock_guard lock(impl.stop_mu);
  impl.RemoveOwnSocket();
  ::close(impl.listener);
  impl.listener = -1;
}

util::Status Server::Serve(const std::string& path) {
  if (auto opened = Open(path); !opened) return opened;
  Run();
  return {};
}

void Server::Stop() {
  std::lock_guard lock(impl_->stop_mu);
  impl_->stopped = true;
  if (impl_->listener >= 0) ::shutdown(impl_->listener, SHUT_RDWR);
  impl_->run_cv.notify_all();
  impl_->RemoveOwnSocket();
}

}  // namespace kv::rpcserver
