// The call server of the local channel: handlers registered by method name,
// a shared set of reused threads that accept, read every connection and run
// each call as a task of its own (a slow call holds up no other), and the
// watcher that stops serving on SIGINT or SIGTERM.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/common.h"
#include "logging/logging.h"
#include "util/util.h"

namespace kv::rpcserver {

// Members of this group may call the methods that change state.
inline constexpr std::string_view kPrivilegedGroup = "kalvesta";

// Who placed a call, as the kernel recorded it when the caller connected.
struct CallContext {
  bool known = false;  // false where the transport has no credentials (TCP)
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  pid_t pid = 0;
  std::vector<gid_t> groups;  // supplementary groups
  std::string address;        // the caller's IP address on TCP; empty on a Unix socket

  // Root, or a member of the group, which is looked up at each call so a
  // group made after start counts; where the group does not exist, root only.
  bool Privileged(std::string_view group = kPrivilegedGroup) const;
};

// The credentials of the peer of a connected Unix socket; unknown otherwise.
CallContext PeerContext(int fd);

// Fills reply and succeeds, or fails with the text the caller receives (the
// reply map then travels empty).
using Handler =
    std::function<util::Status(const CallContext& caller, const common::ValueMap& args, common::ValueMap& reply)>;

// A reply that may carry values encoded ahead beside plain ones, for large
// parts that stay the same from call to call (see common::EncodedValue).
struct EncodedReply {
  common::ValueMap values;
  common::EncodedMap encoded;
};
using EncodedHandler =
    std::function<util::Status(const CallContext& caller, const common::ValueMap& args, EncodedReply& reply)>;

struct ServerOptions {
  std::string name = "RpcAgentServer";  // logged as "Starting <name> on <path>..."; empty: no line
  logging::Level accept_error_level = logging::Level::Error;
  // Calls of one connection running or waiting; beyond it the connection is
  // read no further until one ends.
  std::size_t max_calls_per_connection = 64;
  // Connections of callers other than root served at once, in all and per
  // caller (a local user, or an address on TCP); one more is closed as soon
  // as it is accepted. Root's connections are never refused.
  std::size_t max_connections = 512;
  std::size_t max_connections_per_caller = 32;
  // A request announcing a larger payload ends its connection unread.
  std::size_t max_request_payload = std::size_t{1} << 20;
  // Bytes of requests received and not yet answered that callers other than
  // root may hold, in all and per caller; a connection whose bytes would
  // pass either bound is closed.
  std::size_t max_request_bytes = std::size_t{32} << 20;
  std::size_t max_request_bytes_per_caller = std::size_t{4} << 20;
  // From the first byte of a request to its last; a connection that takes
  // longer is closed (0: no limit).
  std::chrono::milliseconds request_time_limit{5'000};
  // The whole life of a connection, for servers whose callers place one
  // quick call each (0: no limit).
  std::chrono::milliseconds connection_time_limit{0};
  // A thread idle this long ends (one always stays); busy times start new
  // ones again.
  std::chrono::milliseconds idle_worker_exit{10'000};
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Stops, ends open connections once their running calls are done, and
  // waits for every task. Run must have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "Service.Method"; fails for a malformed or already registered name.
  util::Status Register(const std::string& method, Handler handler);
  // The same for a handler whose reply may hold values encoded ahead.
  util::Status RegisterEncoded(const std::string& method, EncodedHandler handler);

  // Logs the start line, removes a file left at the path, listens there and
  // opens the socket to every local user (0666). Failures come back as the
  // lines to log: "Error listening on %s: %s",
  // "Error changing socket file permissions: %s".
  util::Status Open(const std::string& path);
  // Serves an already listening socket of any family instead; takes it over.
  util::Status Adopt(int listener_fd);
  // Accepts on the listener, until Stop or a failing listener; then removes
  // the socket file it made and closes the listener. Connections run on. A
  // socket with a receive timeout (SO_RCVTIMEO, inherited from the listener)
  // is closed when it sends nothing for that long.
  void Run();
  // Open, then Run.
  util::Status Serve(const std::string& path);
  // Sets the stop flag, shuts the listener so Run returns and removes the
  // socket file. Safe from any task, any number of times.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A socket file that still answers belongs to a running server, not to a
// crashed one: taking it over would cut that server off from its callers.
bool SocketAnswers(const std::string& path);

// Removes the file at path if there is one: a failure to remove is logged as
// "Error removing socket file: %v", one to look as "Error checking socket
// file: %v", both at debug level, and returned.
util::Status RemoveSocketFile(const std::string& path);

// ---------------------------------------------------------------- shutdown signals

// A subscription to SIGINT and SIGTERM; it ends when this handle goes.
class SignalWatch {
 public:
  SignalWatch() = default;
  explicit SignalWatch(uint64_t id) : id_(id) {}
  SignalWatch(SignalWatch&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  SignalWatch& operator=(SignalWatch&& other) noexcept;
  ~SignalWatch();

 private:
  uint64_t id_ = 0;
};

// Calls on_signal(signal number) once, from a task of its own, at the first
// SIGINT or SIGTERM after this call. From the first watch on, these signals
// no longer end the process; every part that needs them watches here.
// on_signal must not start or drop a watch.
[[nodiscard]] SignalWatch WatchShutdownSignals(std::function<void(int)> on_signal);
// The server's watcher: Stop at the first of these signals.
[[nodiscard]] SignalWatch WatchShutdown(Server& server);

}  // namespace kv::rpcserver
