// The two identity servers every node answers: its GUID over plain HTTP, and
// its MAC list through the local channel's call model over TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <httplib.h>

#include "common/common.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "netwk/prober.h"
#include "rpcserver/rpcserver.h"

namespace kv::netwk {
namespace {

// Identity requests are tiny and answered at once: a few workers serve any
// number of probing peers, and idle or slow clients are let go quickly.
constexpr std::size_t kHostIDWorkers = 4;
constexpr time_t kHostIDIoSeconds = 2;
constexpr time_t kHostIDKeepAliveSeconds = 1;
// Each call connection costs a task or two: keep them few and short-lived.
constexpr std::size_t kNodeIDConnections = 16;
constexpr std::chrono::seconds kNodeIDIdleLimit{2};

std::string ConfiguredGUID() { return models::GetConfigManager().GetConfigCopy().GUID; }

util::Result<std::string> OwnMACs() {
  auto macs = GetMACs();
  if (!macs) return util::Fail("error getting MAC addresses: " + macs.error().msg);
  return fmt::format("{}", fmt::join(*macs, ","));
}

// ---------------------------------------------------------------- host identity

// Binds the server to the options' address; the port it got, or the error.
util::Result<int> BindHostID(httplib::Server& server, const IdentityServerOptions& options) {
  errno = 0;
  const int port = options.port == 0 ? server.bind_to_any_port(options.address)
                                     : (server.bind_to_port(options.address, options.port) ? options.port : -1);
  if (port > 0) return port;
  const std::string why = errno != 0 ? util::ErrnoText(errno) : "cannot bind";
  return util::Fail(fmt::format("listen tcp {}:{}: {}", options.address, options.port, why));
}

void ConfigureHostID(httplib::Server& server, std::function<std::string()> guid) {
  // Reuse of the address only: the library's default also shares the port,
  // which would let a second agent on this host serve it unnoticed.
  server.set_socket_options([](socket_t sock) {
    const int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  server.new_task_queue = [] { return new httplib::ThreadPool(kHostIDWorkers); };
  server.set_read_timeout(kHostIDIoSeconds, 0);
  server.set_write_timeout(kHostIDIoSeconds, 0);
  server.set_keep_alive_timeout(kHostIDKeepAliveSeconds);
  // Every path and method gets the same answer, read afresh each time.
  server.set_pre_routing_handler([guid = std::move(guid)](const httplib::Request&, httplib::Response& res) {
    res.set_content(HostIDReply(guid()), "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
}

// ---------------------------------------------------------------- node identity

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

// "IdServer.Identify": the text argument "Arg" is optional and unused; the
// reply is the node's MAC list as it reports it to the central server.
rpcserver::Handler IdentifyHandler(std::function<util::Result<std::string>()> macs) {
  return [macs = std::move(macs)](const rpcserver::CallContext&, const common::ValueMap& args,
                                  common::ValueMap& reply) -> util::Status {
    if (const auto it = args.find("Arg"); it != args.end() && !std::holds_alternative<std::string>(it->second))
      return util::Fail(common::ArgTypeMismatch("Arg", common::TypeName(it->second), common::TypeName<std::string>()));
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
  httplib::Server server;
  ConfigureHostID(server, options.guid ? options.guid : ConfiguredGUID);
  const auto port = BindHostID(server, options);
  if (!port) logging::Fatal("{}", port.error().msg);

  std::atomic<bool> served{false};
  const auto serving_thread = std::this_thread::get_id();
  std::stop_callback on_stop(options.stop, [&] {
    if (std::this_thread::get_id() == serving_thread) return;  // asked before serving: seen below
    // The server ignores stop() until its accept loop runs: repeat until it ends.
    while (!served.load()) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  if (options.stop.stop_requested()) return;
  if (options.on_listening) options.on_listening(*port);
  server.listen_after_bind();
  served.store(true);
  if (!options.stop.stop_requested())
    logging::Fatal("listen tcp {}:{}: the Host ID Server stopped serving", options.address, *port);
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
  rpcserver::Server server({.name = "", .max_calls_per_connection = 1, .max_connections = kNodeIDConnections});
  (void)server.Register(std::string(prober::kIdentifyMethod), IdentifyHandler(options.macs ? options.macs : OwnMACs));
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
