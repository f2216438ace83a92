// The two identity servers every node answers: its GUID over plain HTTP, and
// its MAC list through the local channel's call model over TCP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/common.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "netwk/prober.h"
#include "rpcserver/rpcserver.h"

namespace kv::netwk {
namespace {

using Clock = std::chrono::steady_clock;

// Identity requests are tiny and answered at once: one loop serves any
// number of probing peers, and idle or slow clients are let go quickly.
constexpr std::chrono::milliseconds kHostIDClientLimit{2000};  // a whole exchange
constexpr std::size_t kHostIDMaxHead = 16 * 1024;
constexpr std::size_t kHostIDMaxClients = 256;
// Slots one source address may hold at once: however many connections one
// LAN host opens, every other host's probe still finds a free slot.
constexpr std::size_t kHostIDClientsPerSource = 4;
// Connections taken from the backlog in one turn of the loop, so that a flood
// of them cannot keep the loop from serving the clients it holds.
constexpr std::size_t kHostIDAcceptsPerTurn = 64;
// Each call connection costs a task or two: keep them few and short-lived.
// One address holds a few at most, so one neighbour cannot shut others out,
// and each gets one whole time limit however it trickles its bytes.
constexpr std::size_t kNodeIDConnections = 64;
constexpr std::size_t kNodeIDConnectionsPerAddress = 4;
constexpr std::chrono::seconds kNodeIDIdleLimit{2};
constexpr std::size_t kNodeIDMaxRequest = 64 * 1024;  // an identity call is a few dozen bytes

std::string ConfiguredGUID() { return models::GetConfigManager().GetConfigCopy().GUID; }

util::Result<std::string> OwnMACs() {
  auto macs = GetMACs();
  if (!macs) return util::Fail("error getting MAC addresses: " + macs.error().msg);
  return fmt::format("{}", fmt::join(*macs, ","));
}

// ---------------------------------------------------------------- listening

util::Result<int> ListenTCP4(const std::string& address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
    return util::Fail(fmt::format("resolve tcp {}:{}: not an IPv4 address and port", address, port));
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::Fail(fmt::format("listen tcp {}:{}: socket: {}", address, port, util::ErrnoText(errno)));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Accepted connections inherit these: a caller that sends nothing, or
  // never reads its reply, is dropped instead of holding a task.
  const timeval idle{kNodeIDIdleLimit.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return util::Fail(fmt::format("listen tcp {}:{}: {}", address, port, util::ErrnoText(err)));
  }
  return fd;
}

int LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------- host identity

// One client of the host identity server: its request head is read, the
// answer written, then the server waits for the client to close so that
// unread request bytes cannot reset the answer away.
struct HostIDClient {
  enum class Stage { kReading, kWriting, kDraining };
  int fd = -1;
  uint32_t source = 0;  // the peer's IPv4 address, as on the wire
  Stage stage = Stage::kReading;
  std::string data;  // the request head so far, then the answer
  std::size_t sent = 0;
  Clock::time_point deadline;
};

std::string HostIDAnswer(const std::string& request, const std::string& guid) {
  const std::string body = HostIDReply(guid);
  std::string answer = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      body.size());
  if (!request.starts_with("HEAD ")) answer += body;
  return answer;
}

// Every client on one poll loop, each within its own short time limit from
// its accept: a client that sends nothing or trickles holds a slot, never the
// others. Slots are shared out by source address, and newcomers never wait
// in the backlog for one: a source at its share gives up its oldest
// connection to its newest, and when every slot is taken the source holding
// the most does. One host opening hundreds of connections thus holds a few
// slots and churns them, and another host's probe is answered at once.
class HostIDLoop {
 public:
  HostIDLoop(int listener, std::function<std::string()> guid, std::function<void(const std::string&)> on_caller)
      : listener_(listener),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        guid_(std::move(guid)),
        on_caller_(std::move(on_caller)) {
    ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
  }
  ~HostIDLoop() {
    for (HostIDClient& client : clients_) ::close(client.fd);
  }

  // Ends Run from any thread.
  void Wake() {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  // Serves until woken; an error when it cannot go on.
  util::Status Run() {
    if (wake_.get() < 0) return util::Fail("eventfd: " + util::ErrnoText(errno));
    std::vector<pollfd> fds;
    while (true) {
      fds.clear();
      fds.push_back({wake_.get(), POLLIN, 0});
      fds.push_back({listener_, POLLIN, 0});
      for (const HostIDClient& client : clients_)
        fds.push_back({client.fd, client.stage == HostIDClient::Stage::kWriting ? short(POLLOUT) : short(POLLIN), 0});
      if (::poll(fds.data(), fds.size(), WaitMilliseconds()) < 0) {
        if (errno == EINTR) continue;
        return util::Fail("poll: " + util::ErrnoText(errno));
      }
      if (fds[0].revents != 0) return {};
      const auto now = Clock::now();
      std::vector<HostIDClient> kept;
      kept.reserve(clients_.size());
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        HostIDClient& client = clients_[i];
        if ((fds[i + 2].revents == 0 || Serve(client)) && now < client.deadline) kept.push_back(std::move(client));
        else Release(client);
      }
      clients_ = std::move(kept);
      if (fds[1].revents != 0) Accept();
    }
  }

 private:
  int WaitMilliseconds() const {
    if (clients_.empty()) return -1;
    auto first = clients_.front().deadline;
    for (const HostIDClient& client : clients_) first = std::min(first, client.deadline);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, kHostIDClientLimit.count()));
  }

  void Accept() {
    for (std::size_t taken = 0; taken < kHostIDAcceptsPerTurn;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN: all taken; otherwise retried at the next readiness
      }
      ++taken;
      Admit(fd, from.sin_addr.s_addr);
    }
  }

  // Gives the newcomer a slot, taking one from its own source when that is
  // at its share, else from the busiest source when all are taken.
  void Admit(int fd, uint32_t source) {
    const auto held = held_.find(source);
    if (held != held_.end() && held->second >= kHostIDClientsPerSource) DropOldest(source);
    else if (clients_.size() >= kHostIDMaxClients) DropOldest(BusiestSource());
    clients_.push_back({.fd = fd, .source = source, .deadline = Clock::now() + kHostIDClientLimit});
    ++held_[source];
  }

  uint32_t BusiestSource() const {
    auto busiest = held_.begin();
    for (auto it = held_.begin(); it != held_.end(); ++it)
      if (it->second > busiest->second) busiest = it;
    return busiest->first;
  }

  // clients_ is in accept order: the first of a source is its oldest.
  void DropOldest(uint32_t source) {
    const auto oldest =
        std::find_if(clients_.begin(), clients_.end(), [&](const HostIDClient& c) { return c.source == source; });
    if (oldest == clients_.end()) return;
    Release(*oldest);
    clients_.erase(oldest);
  }

  // Closes the client's connection and frees its source's slot.
  void Release(const HostIDClient& client) {
    ::close(client.fd);
    if (const auto held = held_.find(client.source); held != held_.end() && --held->second == 0) held_.erase(held);
  }

  // One step of the client's exchange; false once it is over.
  bool Serve(HostIDClient& client) {
    char buf[4096];
    switch (client.stage) {
      case HostIDClient::Stage::kReading: {
        const ssize_t n = ::recv(client.fd, buf, sizeof buf, 0);
        if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
        client.data.append(buf, static_cast<std::size_t>(n));
        if (client.data.find("\r\n\r\n") == std::string::npos && client.data.find("\n\n") == std::string::npos)
          return client.data.size() <= kHostIDMaxHead;
        client.data = HostIDAnswer(client.data, guid_());
        client.stage = HostIDClient::Stage::kWriting;
        if (on_caller_) on_caller_(SourceText(client.source));
        [[fallthrough]];
      }
      case HostIDClient::Stage::kWriting: {
        const std::string_view rest = std::string_view(client.data).substr(client.sent);
        const ssize_t n = ::send(client.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        client.sent += static_cast<std::size_t>(n);
        if (client.sent < client.data.size()) return true;
        ::shutdown(client.fd, SHUT_WR);
        client.stage = HostIDClient::Stage::kDraining;
        return true;
      }
      case HostIDClient::Stage::kDraining: {
        const ssize_t n = ::recv(client.fd, buf, sizeof buf, 0);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
      }
    }
    return false;
  }

  static std::string SourceText(uint32_t source) {
    return FormatIP(std::span(reinterpret_cast<const uint8_t*>(&source), sizeof source));
  }

  int listener_;
  util::UniqueFd wake_;
  std::function<std::string()> guid_;
  std::function<void(const std::string&)> on_caller_;
  std::vector<HostIDClient> clients_;
  std::unordered_map<uint32_t, std::size_t> held_;  // slots held per source address
};

// ---------------------------------------------------------------- node identity

// "IdServer.Identify": the text argument "Arg" is optional and unused; the
// reply is the node's MAC list as it reports it to the central server.
rpcserver::Handler IdentifyHandler(std::function<util::Result<std::string>()> macs,
                                   std::function<void(const std::string&)> on_caller) {
  return [macs = std::move(macs), on_caller = std::move(on_caller)](
             const rpcserver::CallContext& caller, const common::ValueMap& args,
             common::ValueMap& reply) -> util::Status {
    if (const auto it = args.find("Arg"); it != args.end() && !std::holds_alternative<std::string>(it->second))
      return util::Fail(common::ArgTypeMismatch("Arg", common::TypeName(it->second), common::TypeName<std::string>()));
    if (on_caller && !caller.address.empty()) on_caller(caller.address);
    auto list = macs();
    if (!list) return std::unexpected(list.error());
    reply["MACs"] = std::move(*list);
    return {};
  };
}

}  // namespace

std::string HostIDReply(const std::string& guid) { return fmt::format("{} Hello Kalvesta!\n", guid); }

void HostIDServer() { HostIDServer(IdentityServerOptions{.port = kHostIDPort}); }

void HostIDServer(const IdentityServerOptions& options) {
  logging::Debug("Host ID Server listening on {}:{}", options.address, options.port);
  // SO_REUSEADDR only, never port sharing: a second agent on this host must
  // fail here rather than serve the port unnoticed.
  const auto listener = ListenTCP4(options.address, options.port);
  if (!listener) logging::Fatal("{}", listener.error().msg);
  util::UniqueFd owned(*listener);
  const int port = LocalPort(*listener);
  HostIDLoop loop(*listener, options.guid ? options.guid : ConfiguredGUID, options.on_caller);
  std::stop_callback on_stop(options.stop, [&loop] { loop.Wake(); });
  if (options.stop.stop_requested()) return;
  if (options.on_listening) options.on_listening(port);
  // Run ends without an error only when the stop wakes it.
  if (const auto served = loop.Run(); !served)
    logging::Fatal("listen tcp {}:{}: the Host ID Server stopped serving: {}", options.address, port,
                   served.error().msg);
}

void NodeIDServer() { NodeIDServer(IdentityServerOptions{.port = kNodeIDPort}); }

void NodeIDServer(const IdentityServerOptions& options) {
  logging::Debug("Node ID Server listening on {}:{}", options.address, options.port);
  const auto listener = ListenTCP4(options.address, options.port);
  if (!listener) {
    logging::Error("{}", listener.error().msg);
    return;
  }
  const int port = LocalPort(*listener);
  rpcserver::Server server({.name = "",
                            .max_calls_per_connection = 1,
                            .max_connections = kNodeIDConnections,
                            .max_connections_per_caller = kNodeIDConnectionsPerAddress,
                            .max_request_payload = kNodeIDMaxRequest,
                            .max_request_bytes = kNodeIDConnections * kNodeIDMaxRequest,
                            .max_request_bytes_per_caller = kNodeIDConnectionsPerAddress * kNodeIDMaxRequest,
                            .connection_time_limit = kNodeIDIdleLimit});
  (void)server.Register(std::string(prober::kIdentifyMethod), IdentifyHandler(options.macs ? options.macs : OwnMACs, options.on_caller));
  if (auto adopted = server.Adopt(*listener); !adopted) {
    logging::Error("{}", adopted.error().msg);
    return;
  }
  const auto watch = rpcserver::WatchShutdownSignals([&server](int) {
    logging::Debug("Received shutdown signal, closing listener...");
    server.Stop();
  });
  std::stop_callback on_stop(options.stop, [&server] { server.Stop(); });
  if (options.on_listening) options.on_listening(port);
  server.Run();
  logging::Debug("Node ID Server shutting down...");
}

}  // namespace kv::netwk
