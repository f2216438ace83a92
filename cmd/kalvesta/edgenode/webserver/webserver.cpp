// Start and stop of the edge web site on its own listener.
#include "webserver/webserver.h"

#include <charconv>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "emodels/emodels.h"
#include "handlers/handlers.h"
#include "logging/logging.h"

namespace kv::webserver {
namespace {

std::optional<int> ParsePort(const std::string& text) {
  int port = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) return std::nullopt;
  return port;
}

// The listen loop sets its running flag only once it has started; a stop
// before that would be lost, so a start waits for it.
void WaitUntilServing(const httplib::Server& server, const std::thread& serving) {
  for (int i = 0; i < 2000 && !server.is_running() && serving.joinable(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

WebServerInst::WebServerInst(std::string ip, std::string port, RouterFactory mount_routes)
    : mount_routes_(std::move(mount_routes)), ip_(std::move(ip)), port_(std::move(port)) {}

WebServerInst::~WebServerInst() {
  std::lock_guard lock(manage_mu_);
  Stop();
}

void WebServerInst::ManageServer(bool start) {
  std::lock_guard lock(manage_mu_);
  if (start)
    Start();
  else
    Stop();
}

void WebServerInst::Start() {
  const std::string address = IP() + ":" + Port();
  auto server = std::make_unique<httplib::Server>();
  // The library writes an answer's head and body separately; without this a
  // browser's kept-alive connection waits out the peer's delayed ACK on
  // every page (about 40 ms).
  server->set_tcp_nodelay(true);
  mount_routes_(*server);
  Stop();
  const std::optional<int> port = ParsePort(Port());
  if (!port) {
    logging::Error("Web server cannot listen on {}: not a port number", address);
    return;
  }
  int bound = *port;
  if (*port == 0)
    bound = server->bind_to_any_port(IP());
  else if (!server->bind_to_port(IP(), *port))
    bound = -1;
  if (bound <= 0) {
    logging::Error("Web server cannot listen on {}", address);
    return;
  }
  std::lock_guard lock(state_mu_);
  server_ = std::move(server);
  bound_port_ = bound;
  serving_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  WaitUntilServing(*server_, serving_);
  running_ = true;
  logging::Debug("Web server is listening on {}", address);
}

void WebServerInst::Stop() {
  std::unique_ptr<httplib::Server> server;
  std::thread serving;
  {
    std::lock_guard lock(state_mu_);
    if (!server_) return;
    server = std::move(server_);
    serving = std::move(serving_);
    running_ = false;
    bound_port_ = 0;
  }
  server->stop();
  if (serving.joinable()) serving.join();
  logging::Debug("Web server has stopped");
}

void WebServerInst::Restart() {
  std::lock_guard lock(manage_mu_);
  Stop();
  Start();
}

void WebServerInst::SetPort(const std::string& port) {
  {
    std::lock_guard lock(port_mu_);
    port_ = port;
  }
  std::lock_guard lock(manage_mu_);
  if (Running()) {
    Stop();
    Start();
  }
}

bool WebServerInst::Running() const {
  std::lock_guard lock(state_mu_);
  return running_;
}

std::string WebServerInst::IP() const {
  std::lock_guard lock(port_mu_);
  return ip_;
}

std::string WebServerInst::Port() const {
  std::lock_guard lock(port_mu_);
  return port_;
}

int WebServerInst::BoundPort() const {
  std::lock_guard lock(state_mu_);
  return bound_port_;
}

WebServerInst& GetWebServer() {
  // Never destroyed: the agent ends with the site serving, and a handler
  // still running then must not meet a destroyed server or site.
  static WebServerInst* server = [] {
    emodels::EdgeConfigManager& holder = emodels::GetEdgeConfigManager();
    std::shared_lock lock(holder.ConfigMutex());
    const emodels::ServerSettings settings = holder.GetConfigInstance()->Server;
    // The site lives as long as the process, like the server that serves it.
    static const handlers::Site site = handlers::ProductionSite();
    return new WebServerInst(settings.IP, settings.Port,
                             [](httplib::Server& s) { handlers::MountRoutes(s, site); });
  }();
  return *server;
}

}  // namespace kv::webserver
