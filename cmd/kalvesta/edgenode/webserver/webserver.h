// The edge node's one web site: plain HTTP on the edge configuration's
// Server.IP and Server.Port, started, stopped and moved to another port at
// run time, and HTTPS on Server.TLSPort; served by the bounded server of
// httpd.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "httpd/httpd.h"

namespace kv::webserver {

// The site's certificate and key, in the configuration folder.
inline constexpr const char* kCertificateFile = "/etc/kalvesta/edge-site.crt";
inline constexpr const char* kKeyFile = "/etc/kalvesta/edge-site.key";

// The certificate and key at the paths when both are there; when neither
// is, a self-signed pair for the host name (valid ten years) is made and
// written there with mode 0600. One without the other is an error: nothing
// the administrator put there is replaced.
util::Result<httpd::TlsIdentity> LoadOrMakeIdentity(const std::string& certificate_path, const std::string& key_path,
                                                    const std::string& host_name);

// HTTPS beside the plain site: its port and where its identity comes from
// (read at every start).
struct TlsListener {
  std::string port;
  std::function<util::Result<httpd::TlsIdentity>()> identity;
};

class WebServerInst {
 public:
  WebServerInst(std::string ip, std::string port, httpd::Handler site, httpd::Limits limits = {},
                std::optional<TlsListener> tls = std::nullopt);
  ~WebServerInst();  // stops it
  WebServerInst(const WebServerInst&) = delete;
  WebServerInst& operator=(const WebServerInst&) = delete;

  // Start: a new router and server on a new listener at IP:Port (a running
  // one is stopped first). A listen failure is logged at error level and
  // Running stays as it was. Stop: the listener closes; connections already
  // accepted finish on their own.
  void ManageServer(bool start);
  // Stops when running, then starts.
  void Restart();
  // Sets Port under its own lock and restarts a running server there. The
  // configuration file is left alone: the next agent start uses its port.
  void SetPort(const std::string& port);

  bool Running() const;
  std::string IP() const;
  std::string Port() const;
  // The port the listener holds (useful with Port "0"); 0 when not running.
  int BoundPort() const;
  // The HTTPS listener's port; 0 when it is not listening.
  int BoundTlsPort() const;

 private:
  // All with manage_mu_ held.
  void Start();
  void Stop();
  int ListenTls(httpd::Server& server);  // the port bound, 0 when none

  const httpd::Handler site_;
  const httpd::Limits limits_;
  const std::optional<TlsListener> tls_;
  // Starts and stops one at a time, so two callers (start-up and the
  // agent's SetHTTPPort) never both hand a listener to the same slot.
  std::mutex manage_mu_;
  mutable std::mutex port_mu_;  // Port, as SetPort changes it
  std::string ip_;
  std::string port_;
  mutable std::mutex state_mu_;  // the fields below
  std::unique_ptr<httpd::Server> server_;
  bool running_ = false;
  int bound_port_ = 0;
  int bound_tls_port_ = 0;
};

// The process's server, made on first use with the edge configuration's
// Server.IP and Server.Port and the site of handlers::ProductionSite().
WebServerInst& GetWebServer();

}  // namespace kv::webserver
