// The edge node's web site on a free loopback port, for the browser tests'
// site program and the site benchmark: the real server, router and pages
// (WebServerInst, handlers::Router, the embedded templates and assets),
// plain and over HTTPS,
// on a temporary device store that holds one device whose name is a script
// tag, with a login that accepts only "admin" / "secret" in place of the
// agent's. The node settings live in a temporary configuration file and the
// settings page writes a temporary hosts file, never the host's. The SOCKS
// switch runs a real SOCKS service on 127.0.0.1 at a port of its own, and
// the monitor switch a real internet monitor on temporary files that pings
// only loopback and whose plug is a loopback port nobody listens on. The
// mesh is a fixed report (the tunnel up, two of three peers answering), and
// the host's address static.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "elib/elib.h"
#include "emodels/emodels.h"
#include "handlers/embedded.h"
#include "handlers/handlers.h"
#include "models/models.h"
#include "netwk/netwk.h"
#include "support/loopback_socket.h"
#include "support/temp_dir.h"
#include "webserver/webserver.h"

namespace kv::testing {

inline constexpr std::string_view kEdgeSiteUser = "admin";
inline constexpr std::string_view kEdgeSitePassword = "secret";
inline constexpr std::string_view kScriptDeviceName = "<script>alert(1)</script>";
inline constexpr std::string_view kScriptDeviceIP = "192.168.77.20";
inline constexpr std::string_view kDeviceNetwork = "192.168.77.0/24";

class EdgeSite {
 public:
  // The signing key is KALVESTA_EDGE_SESSION_KEY when set (so a test can
  // sign cookie ids itself), else a random key in the temporary folder.
  EdgeSite()
      : store_(dir_.path() / "data"), sessions_(elib::LoadSessionKey(dir_.File("edge-session.key"))) {
    if (auto opened = store_.Open(); !opened) throw std::runtime_error("device store: " + opened.error().msg);
    AddDevices();
    handlers::BuildTemplatesHTML();
    site_.sessions = &sessions_;
    site_.login = [](const std::string& username, const std::string& password) -> util::Result<bool> {
      return username == kEdgeSiteUser && password == kEdgeSitePassword;
    };
    site_.node_config = NodeConfig;
    site_.edge_config = [this] { return settings_.GetConfigCopy(); };
    site_.edge_settings = &settings_;
    site_.hosts_file = dir_.File("hosts");
    WriteText(site_.hosts_file, "127.0.0.1\tlocalhost\n127.0.1.1\tedge-test\n");
    site_.store = &store_;
    site_.scanner_running = [] { return false; };
    site_.mesh_status = MeshStatus;
    site_.addressing = [](const std::string&) { return elib::Addressing::kStatic; };
    WireServices();
    site_.assets = embedded::Assets();
    server_.ManageServer(true);
    if (!server_.Running() || server_.BoundTlsPort() == 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    // The plain pages' notice links to the HTTPS port the server got.
    std::unique_lock lock(settings_.ConfigMutex());
    settings_.GetConfigInstance()->Server.TLSPort = std::to_string(server_.BoundTlsPort());
  }
  EdgeSite(const EdgeSite&) = delete;
  EdgeSite& operator=(const EdgeSite&) = delete;

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(server_.BoundPort()); }
  // The same site over HTTPS, with a self-signed certificate for "localhost".
  std::string SecureOrigin() const { return "https://127.0.0.1:" + std::to_string(server_.BoundTlsPort()); }

  // The value of a "user-session" cookie of a new session in which "admin"
  // is logged in.
  std::string LoggedInCookie() {
    return sessions_.CookieValue(sessions_.Start(elib::Session{elib::Auth{std::string(kEdgeSiteUser), true, true}, ""}));
  }

  // Where the SOCKS switch makes the service listen.
  int SocksPort() const { return socks_.GetPort(); }
  // The smart plug address the monitor is given: refuses every connection.
  std::string PlugAddress() const { return "127.0.0.1:" + std::to_string(PortOf(plug_port_.get())); }

 private:
  static models::Config NodeConfig() {
    models::Config config;
    config.NodeName = "edge-test";
    config.ConfigServer = "http://127.0.0.1:9/";
    config.Wireguard.SecureIP = "100.64.0.7";
    config.Wireguard.PrivateDNS = "edge-test.kalvesta";
    config.Wireguard.LocalIP = "192.168.77.2";
    return config;
  }

  // The mesh as the agent would report it: the tunnel up, three peers of
  // which two answered lately, the internet up, a sync a minute ago.
  static screens::ScreenInput MeshStatus() {
    screens::ScreenInput in;
    in.now = util::Time::Now();
    const auto peer = [&](int seconds_ago) {
      models::Peer p;
      p.LastHandshake = util::Time::FromUnix(in.now.unix_sec - seconds_ago);
      return p;
    };
    in.agent_reachable = true;
    in.app_state = models::AppState{.Tunnel = "Running"};
    in.config = NodeConfig();
    in.config.Wireguard.Peers = {peer(5), peer(100), peer(900)};
    in.peers = in.config.Wireguard.Peers;
    in.internet_up = true;
    in.last_sync = screens::LastSync{util::Time::FromUnix(in.now.unix_sec - 60), true, ""};
    return in;
  }

  // The device with the script name on its network, with one active forward
  // so that its name shows on the status page as well as the network page.
  void AddDevices() {
    emodels::Network network;
    network.Name = network.NetIPMask = std::string(kDeviceNetwork);
    network.NetIP = "192.168.77.0";
    network.IPint = netwk::IPtoInt(network.NetIP);
    emodels::Node device;
    device.Name = std::string(kScriptDeviceName);
    device.IP = std::string(kScriptDeviceIP);
    device.IPint = netwk::IPtoInt(device.IP);
    device.Network = std::string(kDeviceNetwork);
    device.Vendor = "unknown";
    emodels::Forward rtsp = emodels::NewForward(device, 554, "rtsp");
    rtsp.Enabled = true;
    rtsp.SourcePort = 10554;
    device.Forwards.push_back(rtsp);
    if (auto saved = store_.SaveNetwork(network); !saved) throw std::runtime_error(saved.error().msg);
    if (auto saved = store_.SaveNode(device); !saved) throw std::runtime_error(saved.error().msg);
  }

  // The monitor may ping loopback only, whatever target the page stores (a
  // bad one falls back to an outside address): other targets count as failed
  // pings without a packet sent.
  static bool PingLoopbackOnly(const std::string& address) {
    in_addr parsed{};
    const bool loopback = ::inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
    return loopback && elib::Ping(address);
  }

  // The switches of the tools and SOCKS pages and the monitor page reach
  // this site's own SOCKS service and monitor, never the process-wide ones.
  void WireServices() {
    emodels::MonitorConfig settings = emodels::GetMonitor(monitor_.Options().config_path);
    settings.TargetIP = "127.0.0.1";
    settings.PlugIP = PlugAddress();
    if (auto saved = emodels::Save(settings, monitor_.Options().config_path); !saved)
      throw std::runtime_error("monitor settings: " + saved.error().msg);
    site_.socks_switch = [this](bool on) { (void)(on ? socks_.Start() : socks_.Stop()); };
    site_.socks_running = [this] { return socks_.IsRunning(); };
    site_.monitor = &monitor_;
    site_.monitor_switch = [this](bool on) { monitor_.ManageMonitor(on); };
    site_.monitor_running = [this] { return monitor_.Running(); };
  }

  TempDir dir_;
  emodels::Store store_;
  elib::Sessions sessions_;
  emodels::EdgeConfigManager settings_{dir_.File("config-edge.json"), emodels::NewConfig};
  elib::SocksServerInst socks_{"127.0.0.1", FreePort()};
  // Bound and never listening: the plug's connections are refused at once.
  util::UniqueFd plug_port_ = BoundLoopback(SOCK_STREAM);
  elib::MonitorInst monitor_{{.config_path = dir_.File("monitor-cfg.json"),
                              .log_path = dir_.File("monitor-log.json"),
                              .ping = PingLoopbackOnly,
                              .plug_timeout = std::chrono::milliseconds(1000)}};
  handlers::Site site_;
  // The agent's own server type, so the site is served as in production.
  webserver::WebServerInst server_{
      "127.0.0.1", "0", handlers::Router(site_), httpd::Limits{},
      webserver::TlsListener{"0", [this] {
                               return webserver::LoadOrMakeIdentity(dir_.File("site.crt"), dir_.File("site.key"),
                                                                    "localhost");
                             }}};
};

}  // namespace kv::testing
