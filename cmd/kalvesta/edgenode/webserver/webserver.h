// The edge node's one web server: plain HTTP on the edge configuration's
// Server.IP and Server.Port, started, stopped and moved to another port at
// run time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace kv::webserver {

class WebServerInst {
 public:
  // Puts the site's routes on a fresh server; called at every start.
  using RouterFactory = std::function<void(httplib::Server&)>;

  WebServerInst(std::string ip, std::string port, RouterFactory mount_routes);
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

 private:
  // Both with manage_mu_ held.
  void Start();
  void Stop();

  RouterFactory mount_routes_;
  // Starts and stops one at a time, so two callers (start-up and the
  // agent's SetHTTPPort) never both hand a listener to the same slot.
  std::mutex manage_mu_;
  mutable std::mutex port_mu_;  // Port, as SetPort changes it
  std::string ip_;
  std::string port_;
  mutable std::mutex state_mu_;  // the fields below
  std::unique_ptr<httplib::Server> server_;
  std::thread serving_;
  bool running_ = false;
  int bound_port_ = 0;
};

// The process's server, made on first use with the edge configuration's
// Server.IP and Server.Port and the site of handlers::ProductionSite().
WebServerInst& GetWebServer();

}  // namespace kv::webserver
