// Connect, check who serves, send one request, read its reply, close.
#include "rpcclient/rpcclient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

util::Result<int> ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return util::Fail(fmt::format("connect {}: socket path too long", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::Fail(fmt::format("connect {}: {}", path, util::ErrnoText(errno)));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return util::Fail(fmt::format("connect {}: {}", path, util::ErrnoText(err)));
  }
  return fd;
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

// Sends the request and reads its reply. A connection made for this call
// alone is half-closed once the request is out: the server then reads the
// request and the end together, and no task of it waits for an end to come.
util::Result<ValueMap> Call(int fd, const std::string& method, const ValueMap& args,
                            std::chrono::milliseconds timeout, bool last_call) {
  common::Deadline deadline;
  if (timeout.count() > 0) deadline = std::chrono::steady_clock::now() + timeout;
  const uint64_t seq = next_seq.fetch_add(1, std::memory_order_relaxed);

  auto frame = common::EncodeFrame({{method, seq, ""}, args});
  if (!frame) return std::unexpected(frame.error());
  if (auto sent = common::WriteFrame(fd, *frame, deadline); !sent) return std::unexpected(sent.error());
  if (last_call) ::shutdown(fd, SHUT_WR);

  // Each thread keeps its buffer: a large reply then costs no fresh pages,
  // and no trim of the heap, at every call. A rare huge one is not kept.
  constexpr std::size_t kKeptBuffer = 1 << 20;
  thread_local std::string payload;
  auto got = common::ReadFrame(fd, payload, deadline);
  auto reply = got && *got ? common::DecodePayload(payload) : util::Result<common::Message>();
  if (payload.capacity() > kKeptBuffer) std::string().swap(payload);
  if (!got) return std::unexpected(got.error());
  if (!*got) return util::Fail("rpc: the server closed the connection before replying");
  if (!reply) return std::unexpected(reply.error());
  if (reply->header.seq != seq) return util::Fail("rpc: reply does not answer this call");
  if (!reply->header.error.empty()) return util::Fail(reply->header.error);
  return std::move(reply->body);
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
  auto fd = ConnectUnix(socket_path);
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
  return Call(conn.get(), method, args, options.timeout, true);
}

util::Result<ValueMap> RPCClient::ElevateCallAgent(const std::string& method, const ValueMap& args) {
  return ElevateCall(method, args, settings_.agent_socket);
}

util::Result<ValueMap> RPCClient::ElevateCallApp(const std::string& method, const ValueMap& args) {
  return ElevateCall(method, args, settings_.app_socket);
}

util::Result<ValueMap> CallOnConnection(int fd, const std::string& method, const ValueMap& args,
                                        std::chrono::milliseconds timeout) {
  return Call(fd, method, args, timeout, false);
}

}  // namespace kv::rpcclient
