// The service "App" on the desktop program's socket: the agent announces
// every change here, and the poll picks the change up within a second.
#include <unistd.h>

#include "backend/app.h"
#include "logging/logging.h"
#include "rpcserver/rpcserver.h"

namespace kv::app {
namespace {

// Both calls are answered empty whatever they carry.
util::Status Acknowledge(const rpcserver::CallContext&, const common::ValueMap&, common::ValueMap&) { return {}; }

// The socket is open to every local user; only this user (or root) may
// bring the window up.
rpcserver::Handler OpenWindow(std::function<void()> on_open_window) {
  return [on_open_window = std::move(on_open_window)](const rpcserver::CallContext& caller, const common::ValueMap&,
                                                      common::ValueMap&) -> util::Status {
    const bool same_user = caller.known && (caller.uid == ::getuid() || caller.uid == 0);
    if (same_user && on_open_window) on_open_window();
    return {};
  };
}

rpcserver::ServerOptions Options() {
  rpcserver::ServerOptions options;
  options.name = "";  // the desktop program logs no start line of its own
  options.accept_error_level = logging::Level::Debug;
  return options;
}

}  // namespace

struct NotificationServer::Impl {
  rpcserver::Server server{Options()};
};

NotificationServer::NotificationServer() : impl_(std::make_unique<Impl>()) {}
NotificationServer::~NotificationServer() { Stop(); }

util::Status NotificationServer::Open(const std::string& socket_path, std::function<void()> on_open_window) {
  if (rpcserver::SocketAnswers(socket_path))
    return util::Fail(fmt::format("Error listening on socket: {} is served by a running instance", socket_path));
  const std::pair<const char*, rpcserver::Handler> methods[] = {
      {"App.ConfigChanged", Acknowledge}, {"App.OpenWindow", OpenWindow(std::move(on_open_window))}};
  for (const auto& [method, handler] : methods) {
    if (auto registered = impl_->server.Register(method, handler); !registered)
      return util::Fail(fmt::format("Error registering RPC service: {}", registered.error().msg));
  }
  // The program's shell quits on SIGINT and SIGTERM and stops this server then.
  return impl_->server.Open(socket_path);
}

void NotificationServer::Run() { impl_->server.Run(); }

void NotificationServer::Stop() { impl_->server.Stop(); }

}  // namespace kv::app
