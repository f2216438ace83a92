// Connect, check who serves, send one request, read its reply, close.
#include "rpcclient/rpcclient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "config/config.h"
#include "logging/logging.h"

namespace kv::rpcclient {
namespace {

using common::ValueMap;

// Numbers only tell one call's reply from another in a trace.
std::atomic<uint64_t> next_seq{1};

common::Deadline DeadlineAfter(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() + timeout;
}

// What is left of the deadline, at least a millisecond; zero without one.
std::chrono::milliseconds TimeLeft(const common::Deadline& deadline) {
  if (!deadline) return std::chrono::milliseconds(0);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

util::Result<int> ConnectUnix(const std::string& path, const common::Deadline& deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return util::Fail(fmt::format("connect {}: socket path too long", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::Fail(fmt::format("connect {}: {}", path, util::ErrnoText(errno)));
  if (deadline) {
    // A listener that never accepts keeps a connect waiting once its backlog
    // is full; the send timeout is what bounds that wait on a Unix socket.
    const auto left = TimeLeft(deadline);
    const timeval limit{.tv_sec = left.count() / 1000, .tv_usec = (left.count() % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return util::Fail(fmt::format("connect {}: {}", path, err == EAGAIN ? "i/o timeout" : util::ErrnoText(err)));
  }
  return fd;
}

// Exactly size bytes into out, before the deadline.
util::Status ReadBytes(int fd, char* out, std::size_t size, const common::Deadline& deadline) {
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, deadline ? static_cast<int>(TimeLeft(deadline).count()) : -1);
    if (ready < 0 && errno != EINTR) return util::Fail("rpc: read: " + util::ErrnoText(errno));
    if (ready <= 0) {
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return util::Fail("rpc: read: i/o timeout");
      continue;
    }
    const ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
    if (n == 0) return util::Fail("rpc: the server closed the connection before replying");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return util::Fail("rpc: read: " + util::ErrnoText(errno));
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// A reply frame of at most limit payload bytes: a longer one is refused by
// the length its prefix announces, before any of it is read.
util::Status ReadBoundedFrame(int fd, std::string& payload, std::size_t limit, const common::Deadline& deadline) {
  char prefix[common::kFramePrefixSize];
  if (auto read = ReadBytes(fd, prefix, sizeof prefix, deadline); !read) return read;
  auto length = common::PayloadLength(std::string_view(prefix, sizeof prefix));
  if (!length) return std::unexpected(length.error());
  if (*length > limit)
    return util::Fail(fmt::format("rpc: a reply of {} bytes is more than the {} this call reads", *length, limit));
  payload.resize(*length);
  return ReadBytes(fd, payload.data(), payload.size(), deadline);
}

std::string UserText(uid_t uid) { return uid == 0 ? "root" : fmt::format("uid {}", uid); }

// The server's credentials as the kernel recorded them when it listened.
util::Status CheckServerUser(int fd, const std::string& method, const std::string& path, uid_t want) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return util::Fail(fmt::format("refusing to send {} to {}: cannot tell who serves it: {}", method, path,
                                  util::ErrnoText(errno)));
  if (cred.uid != want)
    return util::Fail(fmt::format("refusing to send {} to {}: it is served by {}, not by {}", method, path,
                                  UserText(cred.uid), UserText(want)));
  return {};
}

// The reply map of a decoded reply to call number seq, or its error.
util::Result<ValueMap> Answer(util::Result<common::Message> reply, uint64_t seq) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->header.seq != seq) return util::Fail("rpc: reply does not answer this call");
  if (!reply->header.error.empty()) return util::Fail(reply->header.error);
  return std::move(reply->body);
}

// Sends the request and reads its reply. A connection made for this call
// alone is half-closed once the request is out: the server then reads the
// request and the end together, and no task of it waits for an end to come.
util::Result<ValueMap> Call(int fd, const std::string& method, const ValueMap& args, const common::Deadline& deadline,
                            std::size_t max_reply, bool last_call) {
  const uint64_t seq = next_seq.fetch_add(1, std::memory_order_relaxed);

  auto frame = common::EncodeFrame({{method, seq, ""}, args});
  if (!frame) return std::unexpected(frame.error());
  if (auto sent = common::WriteFrame(fd, *frame, deadline); !sent) return std::unexpected(sent.error());
  if (last_call) ::shutdown(fd, SHUT_WR);

  if (max_reply > 0) {
    std::string payload;
    if (auto got = ReadBoundedFrame(fd, payload, max_reply, deadline); !got) return std::unexpected(got.error());
    return Answer(common::DecodePayload(payload), seq);
  }
  // Each thread keeps its buffer: a large reply then costs no fresh pages,
  // and no trim of the heap, at every call. A rare huge one is not kept.
  constexpr std::size_t kKeptBuffer = 1 << 20;
  thread_local std::string payload;
  auto got = common::ReadFrame(fd, payload, deadline);
  auto reply = got && *got ? common::DecodePayload(payload) : util::Result<common::Message>();
  if (payload.capacity() > kKeptBuffer) std::string().swap(payload);
  if (!got) return std::unexpected(got.error());
  if (!*got) return util::Fail("rpc: the server closed the connection before replying");
  return Answer(std::move(reply), seq);
}

bool MeansNobodyServes(const util::Error& err) {
  return util::ErrorMatch(err, {"no such file or directory", "connection refused"});
}

}  // namespace

ClientSettings DefaultClientSettings() {
  return {config::AgentSocket(), config::ClientSocket(), uid_t{0}};
}

RPCClient::RPCClient() : RPCClient(DefaultClientSettings()) {}
RPCClient::RPCClient(ClientSettings settings) : settings_(std::move(settings)) {}

util::Result<ValueMap> RPCClient::ElevateCall(const std::string& method, const ValueMap& args,
                                              const std::string& socket_path) {
  CallOptions options;
  if (socket_path == settings_.agent_socket) options.server_uid = settings_.agent_server_uid;
  return ElevateCall(method, args, socket_path, options);
}

util::Result<ValueMap> RPCClient::ElevateCall(const std::string& method, const ValueMap& args,
                                              const std::string& socket_path, const CallOptions& options) {
  const common::Deadline deadline = DeadlineAfter(options.timeout);
  auto fd = ConnectUnix(socket_path, deadline);
  if (!fd) {
    if (MeansNobodyServes(fd.error())) return std::unexpected(fd.error());
    logging::Debug("RPC server not available: {}{}", method, fd.error().msg);
    return util::Fail(fmt::format("RPC server not available: {} {}", method, fd.error().msg));
  }
  const util::UniqueFd conn(*fd);
  if (options.server_uid) {
    if (auto trusted = CheckServerUser(conn.get(), method, socket_path, *options.server_uid); !trusted)
      return std::unexpected(trusted.error());
  }
  return Call(conn.get(), method, args, deadline, options.max_reply, true);
}

util::Result<ValueMap> RPCClient::ElevateCallAgent(const std::string& method, const ValueMap& args) {
  return ElevateCall(method, args, settings_.agent_socket);
}

util::Result<ValueMap> RPCClient::ElevateCallApp(const std::string& method, const ValueMap& args) {
  return ElevateCall(method, args, settings_.app_socket);
}

util::Result<ValueMap> CallOnConnection(int fd, const std::string& method, const ValueMap& args,
                                        std::chrono::milliseconds timeout) {
  return Call(fd, method, args, DeadlineAfter(timeout), 0, false);
}

}  // namespace kv::rpcclient
