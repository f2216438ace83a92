// The accept loop, the connections and their calls.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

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
  util::Status Register(const std::string& method, Handler handler) {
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
                    ValueMap& reply) const {
    Handler handler;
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
  std::map<std::string, Handler> handlers_;
  std::set<std::string> services_;
};

// ---------------------------------------------------------------- connection

// One client: a reader that takes requests in turn, and up to a bound of
// workers that run them, so slow calls do not hold up quick ones.
class Connection {
 public:
  Connection(const HandlerTable& handlers, int fd, std::size_t max_calls)
      : handlers_(handlers), fd_(fd), caller_(PeerContext(fd)), max_calls_(max_calls) {
    reader_ = std::jthread([this] { ReadRequests(); });
  }
  ~Connection() { reader_.join(); }

  bool Done() const { return done_.load(std::memory_order_acquire); }
  // Unblocks the reader and any writer; running calls still finish.
  void Shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

 private:
  void ReadRequests() {
    while (ReadOne()) {
    }
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    work_cv_.notify_all();
    for (std::jthread& worker : workers_) worker.join();
    // The client learns at once that the connection is over; the descriptor
    // itself goes when the server reaps this connection.
    Shutdown();
    done_.store(true, std::memory_order_release);
  }

  // False when the connection ends: the client hung up or sent what cannot
  // be a request of this channel.
  bool ReadOne() {
    auto payload = common::ReadFrame(fd_.get());
    if (!payload) {
      logging::Debug("rpc: closing connection: {}", payload.error().msg);
      return false;
    }
    if (!*payload) return false;
    std::optional<Header> header;
    auto request = common::DecodePayload(**payload, &header);
    if (request) {
      Enqueue(std::move(*request));
      return true;
    }
    if (!header) {
      logging::Debug("rpc: closing connection: {}", request.error().msg);
      return false;
    }
    // The header names the call, so it can be answered and the connection kept.
    WriteReply(Message{{header->method, header->seq, "rpc: cannot decode request: " + request.error().msg}, {}});
    return true;
  }

  void Enqueue(Message request) {
    std::unique_lock lock(mu_);
    space_cv_.wait(lock, [&] { return in_flight_ < max_calls_; });
    queue_.push_back(std::move(request));
    ++in_flight_;
    if (queue_.size() > idle_ && workers_.size() < max_calls_) {
      workers_.emplace_back([this] { RunCalls(); });
    } else {
      work_cv_.notify_one();
    }
  }

  void RunCalls() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      work_cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
      --idle_;
      if (queue_.empty()) return;
      Message request = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      Answer(request);
      lock.lock();
      --in_flight_;
      space_cv_.notify_one();
    }
  }

  void Answer(const Message& request) {
    ValueMap reply;
    const util::Status status = handlers_.Call(caller_, request.header.method, request.body, reply);
    Message answer{{request.header.method, request.header.seq, status ? "" : status.error().msg}, {}};
    if (status) answer.body = std::move(reply);
    WriteReply(std::move(answer));
  }

  void WriteReply(Message answer) {
    auto frame = common::EncodeFrame(answer);
    if (!frame) {
      // A reply that cannot travel still tells the caller why.
      answer.header.error = "rpc: cannot encode reply: " + frame.error().msg;
      answer.body.clear();
      frame = common::EncodeFrame(answer);
      if (!frame) return;
    }
    std::lock_guard lock(write_mu_);
    if (auto written = common::WriteFrame(fd_.get(), *frame); !written)
      logging::Debug("rpc: writing reply to {}: {}", answer.header.method, written.error().msg);
  }

  const HandlerTable& handlers_;
  util::UniqueFd fd_;
  const CallContext caller_;
  const std::size_t max_calls_;
  std::atomic<bool> done_{false};

  std::mutex write_mu_;  // one reply at a time on the stream

  std::mutex mu_;  // guards the fields below
  std::condition_variable work_cv_, space_cv_;
  std::deque<Message> queue_;
  std::size_t in_flight_ = 0;  // queued or running
  std::size_t idle_ = 0;       // workers waiting for work
  bool closing_ = false;
  std::vector<std::jthread> workers_;

  std::jthread reader_;  // last: starts once everything above exists
};

// ---------------------------------------------------------------- server

struct Server::Impl {
  explicit Impl(ServerOptions opts) : options(std::move(opts)), wake_fd(::eventfd(0, EFD_CLOEXEC)) {}

  ServerOptions options;
  HandlerTable handlers;

  std::mutex stop_mu;  // the stop lock: guards the fields below
  bool stopped = false;
  int listener = -1;
  std::string socket_path;          // empty when the listener is not ours to clean
  std::optional<FileID> socket_id;  // the file our bind made
  util::UniqueFd wake_fd;           // tells a waiting accept loop to look at the flag

  std::mutex conns_mu;
  std::list<std::unique_ptr<Connection>> conns;

  void RemoveOwnSocket() {
    // Never the file of a server that took the path over since.
    if (socket_path.empty() || IdentifyFile(socket_path) != socket_id) return;
    (void)RemoveSocketFile(socket_path);
    socket_path.clear();
  }

  void Wake() {
    const uint64_t one = 1;
    (void)!::write(wake_fd.get(), &one, sizeof one);
  }

  // Waits for a connection or a wake-up; the accepted descriptor, -1 to look
  // again, or nothing when the listener is finished.
  std::optional<int> AcceptOne(int listen_fd) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return -1;
    if (fds[1].revents != 0) return -1;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    const int err = errno;
    if (!IsTemporaryAcceptError(err)) return std::nullopt;
    if (err != EINTR && err != EAGAIN && err != ECONNABORTED) {
      logging::Logf(options.accept_error_level, "Error accepting connection: {}", util::ErrnoText(err));
      if (NeedsPause(err)) {
        pollfd wake{wake_fd.get(), POLLIN, 0};
        ::poll(&wake, 1, 100);
      }
    }
    return -1;
  }

  void StartConnection(int fd) {
    std::lock_guard lock(conns_mu);
    conns.remove_if([](const auto& c) { return c->Done(); });
    if (conns.size() >= options.max_connections) {
      logging::Debug("rpc: {} connections open, closing a new one", conns.size());
      ::close(fd);
      return;
    }
    conns.push_back(std::make_unique<Connection>(handlers, fd, options.max_calls_per_connection));
  }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  Stop();
  std::list<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard lock(impl_->conns_mu);
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) c->Shutdown();
  conns.clear();  // joins each connection's tasks
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->listener >= 0) ::close(impl_->listener);
}

util::Status Server::Register(const std::string& method, Handler handler) {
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
  int listen_fd;
  {
    std::lock_guard lock(impl_->stop_mu);
    listen_fd = impl_->listener;
  }
  if (listen_fd < 0) return;
  while (true) {
    {
      std::lock_guard lock(impl_->stop_mu);
      if (impl_->stopped) break;
    }
    const auto accepted = impl_->AcceptOne(listen_fd);
    if (!accepted) break;
    if (*accepted >= 0) impl_->StartConnection(*accepted);
  }
  std::lock_guard lock(impl_->stop_mu);
  impl_->RemoveOwnSocket();
  ::close(impl_->listener);
  impl_->listener = -1;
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
  impl_->Wake();
  impl_->RemoveOwnSocket();
}

}  // namespace kv::rpcserver
