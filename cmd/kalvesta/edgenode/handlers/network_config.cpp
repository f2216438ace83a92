// The page that manages which networks the scanner covers: the stored
// networks with delete, the scan switch, discovery of the host's own
// networks, and networks added by hand (a modem's LAN behind a router).
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "handlers/handlers.h"
#include "handlers/site_detail.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "scanner/scanner.h"
#include "util/util.h"

namespace kv::handlers {
namespace {

mstch::array InterfaceViews(const std::vector<netwk::IPInterface>& interfaces) {
  mstch::array views;
  for (const netwk::IPInterface& i : interfaces)
    views.push_back(mstch::map{{"Name", i.Name}, {"CIDR", i.CIDR}, {"IP", i.IP}, {"Type", i.Type}});
  return views;
}

// The page, with the message of a refused network below its field.
void RenderNetworkConfig(const Site& site, const httpd::Request& req, httpd::Response& res,
                         const std::string& add_error = {}) {
  mstch::array networks;
  for (const emodels::Network& n : site.store->GetNetworks())
    networks.push_back(mstch::map{{"Name", n.Name}, {"NetIP", n.NetIP}, {"IFname", n.IFname}});
  const std::string default_interface = netwk::IPRouteShowDefaultInterface();
  const mstch::array local = InterfaceViews(netwk::IPAddrShow(default_interface));
  mstch::map data{
      {"Auth", detail::AuthView(site.sessions->GetAuth(req))},
      {"NetworkScanner", mstch::map{{"Running", site.scanner_running && site.scanner_running()}}},
      {"Config", detail::EdgeConfigView(site.edge_config())},
      {"Networks", networks},
      {"AllIfs", InterfaceViews(netwk::IPAddrShow(""))},
      {"DefaultInterface", default_interface},
      {"LocalIPs", local},
      {"LocalNetworks", local},
      {"Errors", mstch::map{{"network", add_error}}},
  };
  renderTemplate(req, res, site, "network-config.html", std::move(data));
}

void ShowNetworkConfig(const Site& site, const httpd::Request& req, httpd::Response& res) {
  RenderNetworkConfig(site, req, res);
}

// The form's address/prefix as an IPv4 network with its host bits cleared;
// the store keys networks by their dotted IPv4 address.
util::Result<netwk::IPNet> ParseIPv4Network(const std::string& text) {
  auto net = netwk::ParseCIDRtoIPNet(util::TrimSpace(text));
  if (!net) return net;
  if (net->ip.size() != 4) return util::Fail("not an IPv4 network: " + text);
  return net;
}

std::string NetworkAddress(const netwk::IPNet& net) {
  const std::string cidr = net.String();
  return cidr.substr(0, cidr.find('/'));
}

std::vector<netwk::HostInterface> HostInterfaces(const Site& site) {
  if (!site.interfaces) return {};
  auto interfaces = site.interfaces();
  if (!interfaces) logging::Error("network-add: {}", interfaces.error().msg);
  return interfaces ? *interfaces : std::vector<netwk::HostInterface>{};
}

// Stores the network for scanning unless it is not a network text or lies
// outside what the scanner may sweep; then the message for the page.
util::Status AddNetwork(const Site& site, const httpd::Request& req) {
  auto net = ParseIPv4Network(req.Param("network-add"));
  if (!net) {
    logging::Error("network-add: {}", net.error().msg);
    return util::Fail("That network is not valid: please use IPv4 CIDR notation e.g. 192.168.2.0/24");
  }
  if (auto allowed = scanner::CheckScanNetwork(net->String(), HostInterfaces(site)); !allowed) return allowed;
  if (auto size = scanner::CheckScanSize(net->String()); !size) return size;
  const std::string net_ip = NetworkAddress(*net);
  const emodels::Network found = site.store->FindNetwork(net_ip);
  logging::Debug("Adding network {}", emodels::ToJSON(found, emodels::Indent::TwoBlanks));
  if (!found.Name.empty()) return {};  // the same network address is already scanned
  emodels::Network network;
  network.Name = network.NetIPMask = net->String();
  network.NetIP = net_ip;
  network.NetMask = scanner::ClassfulPrefix(net->ip[0]);
  network.IPint = netwk::IPtoInt(net_ip);
  network.Updated = network.LastScan = util::Time::Now();
  (void)site.store->SaveNetwork(network);  // the store logs its failures
  return {};
}

// Deletes the network's devices first, so none is left pointing at a
// network that is gone.
void DeleteNetwork(const Site& site, const httpd::Request& req) {
  auto net = ParseIPv4Network(req.Param("confirmeditem"));
  if (!net) {
    logging::Error("network-del: {}", net.error().msg);
    return;
  }
  for (const emodels::Node& node : site.store->GetNodesByCIDR(net->String())) (void)site.store->DeleteNode(node.IP);
  (void)site.store->DeleteNetwork(NetworkAddress(*net));
}

// The Hourly/On-Demand switch: automatic scans that repeat every
// Scan.Interval minutes, saved for the agent's next start, or scans on
// demand only.
void SaveScanSchedule(const Site& site, bool hourly) {
  if (site.edge_settings == nullptr) return;
  std::unique_lock lock(site.edge_settings->ConfigMutex());
  emodels::ScanSettings& scan = site.edge_settings->GetConfigInstance()->Scan;
  scan.Auto = scan.Continuous = hourly;
  if (auto saved = site.edge_settings->SaveWhileLocked(); !saved)
    logging::Error("save scan schedule: {}", saved.error().msg);
}

void NetworkConfigAction(const Site& site, const httpd::Request& req, httpd::Response& res) {
  const std::string action = req.Param("action");
  if (action == "scan-schedule") SaveScanSchedule(site, req.Param("scan") == "true");
  detail::ScanSwitch(site, req);
  if (action == "close") {
    detail::SeeOther(res, "/network");
    return;
  }
  if (action == "network-add") {
    if (auto added = AddNetwork(site, req); !added) return RenderNetworkConfig(site, req, res, added.error().msg);
  } else if (action == "network-del") {
    DeleteNetwork(site, req);
  } else if (action == "network-discover") {
    if (site.discover_networks) site.discover_networks();
  } else if (action == "scan-start") {
    detail::StartScanner(site, true);
  } else if (action == "scan-stop") {
    detail::StopScanner(site);
  } else if (action == "alias-add") {
    logging::Debug("Adding alias {}", req.Param("alias-add"));
  } else if (action == "alias-del") {
    logging::Debug("Deleting alias {}", req.Param("confirmeditem"));
  }
  detail::SeeOther(res, "/network/config");
}

}  // namespace

void NetworkConfig(const Site& site, const httpd::Request& req, httpd::Response& res) {
  detail::GetOrPost(site, req, res, ShowNetworkConfig, NetworkConfigAction);
}

}  // namespace kv::handlers
