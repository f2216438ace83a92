// The status and network pages: GET shows them, POST runs the action of
// the form (the scanner, the SOCKS service and the monitor switches, adding
// a device by address) and goes back to the page.
#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "handlers/handlers.h"
#include "handlers/site_detail.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "screens/detail.h"
#include "util/util.h"

namespace kv::handlers {
namespace {

// OpenAs values whose example is a link.
const std::vector<std::string> kGenLink = {"http", "https", "ftp"};
// Ports drawn highlighted among a device's discovered ports.
constexpr int kNotablePorts[] = {21, 22, 80, 443, 554, 8554, 8080, 8443};
constexpr int kVendorWidth = 25;

mstch::array TextArray(const std::vector<std::string>& texts) {
  return mstch::array(texts.begin(), texts.end());
}

mstch::map ForwardView(const emodels::Forward& f) {
  // Only a command that is a link of its own scheme becomes an href.
  const bool link = util::IsInSlice(f.OpenAs, kGenLink) && f.Command.starts_with(f.OpenAs + "://");
  mstch::map view{{"Name", f.Name},         {"Nodename", f.Nodename},     {"IP", f.IP},
                  {"PortNum", f.PortNum},   {"SourcePort", f.SourcePort}, {"Protocol", f.Protocol},
                  {"OpenAs", f.OpenAs},     {"Command", f.Command},       {"IsLink", link}};
  AddTimeFuncs(view, "Updated", f.Updated);
  return view;
}

mstch::array ForwardViews(const std::vector<emodels::Forward>& forwards) {
  mstch::array views;
  for (const emodels::Forward& f : forwards) views.push_back(ForwardView(f));
  return views;
}

mstch::map NodeView(const emodels::Node& n) {
  mstch::array ports;
  for (const emodels::Forward& f : n.Forwards)
    ports.push_back(mstch::map{{"PortNum", f.PortNum}, {"notable", std::ranges::count(kNotablePorts, f.PortNum) > 0}});
  mstch::map view{{"Name", n.Name},     {"IP", n.IP},         {"MAC", n.MAC},
                  {"Vendor", n.Vendor}, {"Ports", ports},     {"abbrev25", mstch::map{{"Vendor", Abbrev(kVendorWidth, n.Vendor)}}}};
  AddTimeFuncs(view, "Updated", n.Updated);
  return view;
}

// The mesh side of the forwards table, on both pages.
void AddMeshAddress(mstch::map& data, const models::Config& config) {
  data["SecureIP"] = config.Wireguard.SecureIP;
  data["PrivateDNS"] = config.Wireguard.PrivateDNS;
}

mstch::map NetworkView(const emodels::Store& store, const emodels::Network& network) {
  mstch::array nodes;
  for (const emodels::Node& n : store.GetNodesByCIDR(network.NetIPMask)) nodes.push_back(NodeView(n));
  return mstch::map{{"Name", network.Name}, {"NetIPMask", network.NetIPMask}, {"Nodes", nodes}};
}

// Handshakes older than this no longer count a peer as answering.
constexpr double kAnsweredWithinSeconds = 3 * 60;

mstch::map SyncView(const std::optional<screens::LastSync>& sync, const util::Time& now) {
  if (!sync || sync->time.IsZero()) return mstch::map{{"Done", false}};
  return mstch::map{{"Done", true},
                    {"When", util::Timeago(sync->time, now)},
                    {"Date", util::FormatDatef("%F %T", sync->time)},
                    {"OK", sync->ok},
                    {"Error", sync->error}};
}

// The mesh as the command line's status screen sees it: the tunnel, the
// peers and how many answered lately, the internet and the last sync.
mstch::map MeshView(const Site& site) {
  if (!site.mesh_status) return mstch::map{{"Known", false}};
  const screens::ScreenInput in = site.mesh_status();
  if (!in.agent_reachable) return mstch::map{{"Known", false}};
  const bool tunnel = screens::detail::TunnelRunning(in);
  const auto answered = std::ranges::count_if(in.peers, [&](const models::Peer& peer) {
    return !peer.LastHandshake.IsZero() && in.now.SecondsSince(peer.LastHandshake) <= kAnsweredWithinSeconds;
  });
  return mstch::map{{"Known", true},
                    {"Tunnel", std::string(util::RunningWords[tunnel])},
                    {"Peers", static_cast<int>(in.config.Wireguard.Peers.size())},
                    {"Answered", static_cast<int>(answered)},
                    {"Internet", std::string(util::OnlineWords[in.internet_up])},
                    {"Sync", SyncView(in.last_sync, in.now)}};
}

mstch::array NetworkSummaries(const emodels::Store& store) {
  mstch::array networks;
  for (const emodels::Network& n : store.GetNetworks())
    networks.push_back(mstch::map{{"Name", n.Name}, {"NetIPMask", n.NetIPMask}, {"IFname", n.IFname}});
  return networks;
}

void ShowStatus(const Site& site, const httpd::Request& req, httpd::Response& res) {
  const models::Config config = site.node_config();
  const models::Wireguard& wg = config.Wireguard;
  const mstch::map wireguard{{"LocalIP", wg.LocalIP},       {"SecureIP", wg.SecureIP},   {"PrivateDNS", wg.PrivateDNS},
                             {"PublicIP", wg.PublicIP},     {"PublicDNS", wg.PublicDNS}};
  mstch::map data{
      {"Auth", detail::AuthView(site.sessions->GetAuth(req))},
      {"remoteip", detail::SenderIP(req)},
      {"Config", mstch::map{{"NodeName", config.NodeName}, {"Wireguard", wireguard}}},
      {"EdgeConfig", detail::EdgeConfigView(site.edge_config())},
      {"Interface", netwk::GetDefaultInterface().name},
      {"LocalIP", netwk::GetDefaultIP()},
      {"Macaddress", netwk::GetMacAddr()},
      {"Wireguard", wireguard},
      {"GenLink", TextArray(kGenLink)},
      {"Networks", NetworkSummaries(*site.store)},
      {"Forwards", ForwardViews(elib::GetForwards(*site.store))},
      {"Scanner", detail::ControlView(detail::kScannerControl, site.scanner_running)},
      {"Socks", detail::ControlView(detail::kSocksControl, site.socks_running)},
      {"Monitor", detail::ControlView(detail::kMonitorControl, site.monitor_running)},
      {"Mesh", MeshView(site)},
  };
  AddMeshAddress(data, config);
  renderTemplate(req, res, site, "status.html", std::move(data));
}

void ShowNetwork(const Site& site, const httpd::Request& req, httpd::Response& res) {
  mstch::array networks;
  for (const emodels::Network& network : site.store->GetNetworks()) networks.push_back(NetworkView(*site.store, network));
  const std::string tab = req.HasParam("tab") ? req.Param("tab") : "0";
  mstch::map data{
      {"Auth", detail::AuthView(site.sessions->GetAuth(req))},
      {"Scanner", detail::ControlView(detail::kScannerControl, site.scanner_running)},
      {"Tab", tab},
      {"Networks", networks},
      {"GenLink", TextArray(kGenLink)},
      {"DefaultIP", netwk::GetDefaultIP()},
      {"Forwards", ForwardViews(elib::GetForwards(*site.store))},
  };
  AddMeshAddress(data, site.node_config());
  renderTemplate(req, res, site, "network.html", std::move(data));
}

// A switch the site was given, or nothing when it was left unset.
void Switch(const std::function<void(bool)>& service, bool on) {
  if (service) service(on);
}

void StatusAction(const Site& site, const httpd::Request& req, httpd::Response& res) {
  const std::string action = req.Param("action");
  if (action == "scan-once" || action == "scan-start") {
    detail::StartScanner(site, action == "scan-start");
  } else if (action == "scan-stop") {
    detail::StopScanner(site);
  } else if (action == "socks-start" || action == "socks-stop") {
    const bool on = action == "socks-start";
    logging::Debug("{} Socks", on ? "Starting" : "Stopping");
    Switch(site.socks_switch, on);
  } else if (action == "monitor-start" || action == "monitor-stop") {
    const bool on = action == "monitor-start";
    fmt::print("{} Network Monitor\n", on ? "Starting" : "Stopping");
    std::fflush(stdout);
    Switch(site.monitor_switch, on);
  }
  detail::SeeOther(res, "/status");
}

// The dotted form of an IPv4 address, also when it is written as an
// IPv4-mapped IPv6 address (::ffff:192.168.1.77); nothing for other text.
std::optional<std::string> IPv4Address(const std::string& text) {
  if (netwk::IsDottedIPv4(text)) return text;
  in6_addr v6{};
  if (text.find('\0') != std::string::npos || inet_pton(AF_INET6, text.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6))
    return std::nullopt;
  const uint8_t* b = v6.s6_addr + 12;
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// Adds the device by hand, or updates its address fields when it is known:
// a name given on the device page stays.
void AddDevice(const Site& site, const httpd::Request& req) {
  const auto ip = IPv4Address(util::TrimSpace(req.Param("newdevice")));
  if (!ip) {
    fmt::print("Error: newdevice must be a valid IPv4 address.\n");
    std::fflush(stdout);
    return;
  }
  emodels::Node node = site.store->GetNode(*ip);
  for (std::string* field : {&node.Name, &node.Hostname, &node.Vendor})
    if (field->empty()) *field = "unknown";
  node.IP = *ip;
  node.IPint = netwk::IPtoInt(*ip);
  node.Network = util::TrimSpace(req.Param("network"));
  (void)site.store->SaveNode(node);  // the store logs its failures
}

void NetworkAction(const Site& site, const httpd::Request& req, httpd::Response& res) {
  detail::ScanSwitch(site, req);
  const std::string action = req.Param("action");
  if (action == "add")
    AddDevice(site, req);
  else if (action == "scan-once")
    detail::StartScanner(site, false);
  else if (action == "scan-stop")
    detail::StopScanner(site);
  detail::SeeOther(res, "/network");
}

}  // namespace

namespace detail {

void GetOrPost(const Site& site, const httpd::Request& req, httpd::Response& res, PageHandler show,
               PageHandler act) {
  if (req.method == "GET" || req.method == "HEAD")
    show(site, req, res);
  else if (req.method == "POST")
    act(site, req, res);
}

void StartScanner(const Site& site, bool continuous) {
  if (site.scanner_start) site.scanner_start(continuous);
  logging::Debug("Scanner is {}", site.scanner_running && site.scanner_running());
}

void StopScanner(const Site& site) {
  if (site.scanner_stop) site.scanner_stop();
  logging::Debug("Scanner is {}", site.scanner_running && site.scanner_running());
}

void ScanSwitch(const Site& site, const httpd::Request& req) {
  const bool wanted = req.Param("scan") == "true";
  const bool running = site.scanner_running && site.scanner_running();
  if (wanted && !running)
    StartScanner(site, true);
  else if (!wanted && running)
    StopScanner(site);
}

mstch::map ControlView(const Control& control, const std::function<bool()>& running) {
  const bool on = running && running();
  return mstch::map{{"Running", on},
                    {"State", std::string(on ? control.on_state : control.off_state)},
                    {"Action", std::string(on ? control.on_action : control.off_action)},
                    {"Label", std::string(on ? control.on_label : control.off_label)}};
}

mstch::map EdgeConfigView(const emodels::EdgeConfig& c) {
  return mstch::map{
      {"LocalNet", LocalNetView(c.LocalNet)},
      {"Server", mstch::map{{"IP", c.Server.IP}, {"Port", c.Server.Port}}},
      {"Socks", mstch::map{{"IP", c.Socks.IP}, {"Port", c.Socks.Port}}},
      {"Scan", mstch::map{{"Auto", c.Scan.Auto}, {"Interval", c.Scan.Interval}, {"Continuous", c.Scan.Continuous}}},
      {"Monitor", mstch::map{{"Auto", c.Monitor.Auto}, {"Target", c.Monitor.Target}}},
  };
}

mstch::map LocalNetView(const emodels::LocalNetSettings& n) {
  return mstch::map{{"Hostname", n.Hostname}, {"IsStatic", n.IsStatic}, {"LocalIPn", n.LocalIPn},
                    {"Gateway", n.Gateway},   {"DNS", n.DNS}};
}

}  // namespace detail

void Status(const Site& site, const httpd::Request& req, httpd::Response& res) {
  detail::GetOrPost(site, req, res, ShowStatus, StatusAction);
}

void Network(const Site& site, const httpd::Request& req, httpd::Response& res) {
  detail::GetOrPost(site, req, res, ShowNetwork, NetworkAction);
}

}  // namespace kv::handlers
