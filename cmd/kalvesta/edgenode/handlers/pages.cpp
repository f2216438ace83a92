// The status and network pages (GET). Their actions are answered with a
// redirect back to the page until they are built.
#include <algorithm>
#include <string>
#include <vector>

#include "handlers/handlers.h"
#include "handlers/site_detail.h"
#include "netwk/netwk.h"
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

void ShowStatus(const Site& site, const httplib::Request& req, httplib::Response& res) {
  const models::Config config = site.node_config();
  const models::Wireguard& wg = config.Wireguard;
  mstch::map data{
      {"Auth", detail::AuthView(site.sessions->GetAuth(req))},
      {"remoteip", detail::SenderIP(req)},
      {"Macaddress", netwk::GetMacAddr()},
      {"Wireguard", mstch::map{{"LocalIP", wg.LocalIP},
                               {"SecureIP", wg.SecureIP},
                               {"PrivateDNS", wg.PrivateDNS},
                               {"PublicIP", wg.PublicIP},
                               {"PublicDNS", wg.PublicDNS}}},
      {"GenLink", TextArray(kGenLink)},
      {"Forwards", ForwardViews(elib::GetForwards(*site.store))},
      {"RemoteStatus", std::string("TBD")},
      {"RemoteActive", std::string("TBD")},
  };
  AddMeshAddress(data, config);
  renderTemplate(res, site, "status.html", std::move(data));
}

void ShowNetwork(const Site& site, const httplib::Request& req, httplib::Response& res) {
  mstch::array networks;
  for (const emodels::Network& network : site.store->GetNetworks()) networks.push_back(NetworkView(*site.store, network));
  const std::string tab = req.has_param("tab") ? req.get_param_value("tab") : "0";
  mstch::map data{
      {"Auth", detail::AuthView(site.sessions->GetAuth(req))},
      {"NetworkScanner", mstch::map{{"Running", site.scanner_running && site.scanner_running()}}},
      {"Tab", tab},
      {"Networks", networks},
      {"GenLink", TextArray(kGenLink)},
      {"Forwards", ForwardViews(elib::GetForwards(*site.store))},
  };
  AddMeshAddress(data, site.node_config());
  renderTemplate(res, site, "network.html", std::move(data));
}

// GET shows the page, POST goes back to it, other methods get an empty answer.
void Page(void (*show)(const Site&, const httplib::Request&, httplib::Response&), const std::string& path,
          const Site& site, const httplib::Request& req, httplib::Response& res) {
  if (req.method == "GET" || req.method == "HEAD")
    show(site, req, res);
  else if (req.method == "POST")
    detail::SeeOther(res, path);
}

}  // namespace

void Status(const Site& site, const httplib::Request& req, httplib::Response& res) {
  Page(ShowStatus, "/status", site, req, res);
}

void Network(const Site& site, const httplib::Request& req, httplib::Response& res) {
  Page(ShowNetwork, "/network", site, req, res);
}

}  // namespace kv::handlers
