// Start and stop of the edge web site on its own listener.
#include "webserver/webserver.h"

#include <charconv>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "elib/elib.h"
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

}  // namespace

WebServerInst::WebServerInst(std::string ip, std::string port, httpd::Handler site, httpd::Limits limits,
                             std::optional<TlsListener> tls)
    : site_(std::move(site)), limits_(limits), tls_(std::move(tls)), ip_(std::move(ip)), port_(std::move(port)) {}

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
  Stop();
  const std::optional<int> port = ParsePort(Port());
  if (!port) {
    logging::Error("Web server cannot listen on {}: not a port number", address);
    return;
  }
  auto server = std::make_unique<httpd::Server>(site_, limits_);
  const auto bound = server->Listen(IP(), *port);
  if (!bound) {
    logging::Error("Web server cannot listen on {}: {}", address, bound.error().msg);
    return;
  }
  const int tls_port = ListenTls(*server);
  std::lock_guard lock(state_mu_);
  server_ = std::move(server);
  bound_port_ = *bound;
  bound_tls_port_ = tls_port;
  running_ = true;
  logging::Debug("Web server is listening on {}", address);
}

// HTTPS is an addition: when it cannot listen, the plain site still serves.
int WebServerInst::ListenTls(httpd::Server& server) {
  if (!tls_ || tls_->port.empty()) return 0;
  const std::optional<int> port = ParsePort(tls_->port);
  util::Result<httpd::TlsIdentity> identity = util::Fail("no certificate");
  if (tls_->identity) identity = tls_->identity();
  if (!port || !identity) {
    logging::Error("Web server cannot serve HTTPS on port {}: {}", tls_->port,
                   port ? identity.error().msg : "not a port number");
    return 0;
  }
  auto bound = server.Listen(IP(), *port, &*identity);
  if (!bound) {
    logging::Error("Web server cannot serve HTTPS: {}", bound.error().msg);
    return 0;
  }
  logging::Debug("Web server is listening on {}:{} with TLS", IP(), *bound);
  return *bound;
}

void WebServerInst::Stop() {
  std::unique_ptr<httpd::Server> server;
  {
    std::lock_guard lock(state_mu_);
    if (!server_) return;
    server = std::move(server_);
    running_ = false;
    bound_port_ = 0;
    bound_tls_port_ = 0;
  }
  server->Stop();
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

int WebServerInst::BoundTlsPort() const {
  std::lock_guard lock(state_mu_);
  return bound_tls_port_;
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
    TlsListener tls{settings.TLSPort,
                    [] { return LoadOrMakeIdentity(kCertificateFile, kKeyFile, elib::SystemHostName()); }};
    return new WebServerInst(settings.IP, settings.Port, handlers::Router(site), httpd::Limits{}, std::move(tls));
  }();
  return *server;
}

}  // namespace kv::webserver
