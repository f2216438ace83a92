// The device page "/forward/{ip}": a LAN device's name and notes, its
// forwards (one form row per known port) and the ports added by hand. Every
// save rebuilds the rules and relays of all active forwards.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "elib/elib.h"
#include "handlers/handlers.h"
#include "handlers/site_detail.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "util/util.h"

namespace kv::handlers {
namespace {

// How a forward is opened, offered in this order; those of kGenLink show
// their example as a link.
const std::vector<std::string> kAsServices = {"ftp", "ssh", "http", "https", "rdp", "rtsp", "rtsps", "ffplay"};
const std::vector<std::string> kGenLink = {"http", "https", "ftp"};
constexpr int kNotablePorts[] = {21, 22, 80, 443, 554, 8554, 8080, 8443};

struct Choice {
  std::string_view value;
  std::string_view label;
};
constexpr Choice kProtocols[] = {{"tcp", "TCP"}, {"udp", "UDP"}, {"both", "Both"}};
constexpr Choice kMethods[] = {{"forward", "Forward"}, {"proxy", "Proxy"}};

// The device's address from "/forward/{ip}"; the router guarantees the
// segment is there.
std::string DeviceAddress(const httpd::Request& req) {
  return req.path.substr(std::string_view("/forward/").size());
}

std::string DevicePage(const std::string& ip) { return "/forward/" + ip; }

std::optional<int> ParseInt(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

mstch::array ChoiceViews(std::span<const Choice> choices, std::string_view selected) {
  mstch::array views;
  for (const Choice& c : choices)
    views.push_back(mstch::map{{"value", std::string(c.value)},
                               {"label", std::string(c.label)},
                               {"selected", c.value == selected}});
  return views;
}

// "-" for none, then every service; the forward's OpenAs is selected, or
// when it has none the service of its own name.
mstch::array OpenAsViews(const emodels::Forward& f) {
  const std::string& selected = f.OpenAs.empty() ? f.Name : f.OpenAs;
  mstch::array views{mstch::map{{"value", std::string()}, {"label", std::string("-")}, {"selected", false}}};
  for (const std::string& s : kAsServices)
    views.push_back(mstch::map{{"value", s}, {"label", s}, {"selected", s == selected}});
  return views;
}

// One form row. A row without a source port offers the i-th free port; when
// the free ports run out the field stays empty for the user to fill. The
// error stands under the source port.
mstch::map RowView(const emodels::Forward& f, size_t i, const std::vector<int>& new_ports, const std::string& error) {
  std::string srcport;
  if (f.SourcePort != 0)
    srcport = std::to_string(f.SourcePort);
  else if (i < new_ports.size())
    srcport = std::to_string(new_ports[i]);
  return mstch::map{{"Index", static_cast<int>(i)},
                    {"PortNum", f.PortNum},
                    {"notable", std::ranges::count(kNotablePorts, f.PortNum) > 0},
                    {"Name", f.Name},
                    {"SrcPort", srcport},
                    {"Protocols", ChoiceViews(kProtocols, f.Protocol)},
                    {"Methods", ChoiceViews(kMethods, f.Method)},
                    {"OpenAs", OpenAsViews(f)},
                    {"Enabled", f.Enabled},
                    {"Error", error}};
}

// A row of the node's table of enabled forwards.
mstch::map ActiveView(const emodels::Forward& f, const emodels::Node& node) {
  const bool link = util::IsInSlice(f.OpenAs, kGenLink) && f.Command.starts_with(f.OpenAs + "://");
  return mstch::map{{"Name", f.Name},         {"Method", Title(f.Method)},  {"Protocol", f.Protocol},
                    {"SourcePort", f.SourcePort}, {"IP", node.IP},       {"PortNum", f.PortNum},
                    {"Command", f.Command},   {"IsLink", link}};
}

mstch::map NodeView(const emodels::Node& n) {
  mstch::map view{{"Name", n.Name},   {"Hostname", n.Hostname}, {"Vendor", n.Vendor},
                  {"IP", n.IP},       {"MAC", n.MAC},           {"Notes", n.Notes},
                  {"HasHostname", !n.Hostname.empty()}};
  AddTimeFuncs(view, "Updated", n.Updated);
  return view;
}

std::vector<int> FreePorts(const Site& site) {
  const emodels::ProxySettings proxy = site.edge_config().Proxy;
  return site.store->GetAvailablePorts(proxy.PortStart, proxy.PortRange);
}

// Messages by row number.
using RowErrors = std::map<size_t, std::string>;

// Why the forwards of the last rebuild are not carried out, by row.
RowErrors RebuildProblems(const Site& site, const emodels::Node& node) {
  RowErrors errors;
  if (!site.forward_problems) return errors;
  const std::map<std::string, std::string> problems = site.forward_problems();
  for (size_t i = 0; i < node.Forwards.size(); ++i) {
    const emodels::Forward& f = node.Forwards[i];
    if (!f.Enabled) continue;
    if (const auto it = problems.find(elib::ForwardKey(f)); it != problems.end()) errors[i] = it->second;
  }
  return errors;
}

// The page for the node: its stored active forwards, the rows as `shown`
// (the stored ones, or a refused form's), each row's error under its source
// port and the summary above the tables when there is any.
void RenderDevice(const Site& site, const httpd::Request& req, httpd::Response& res, const emodels::Node& node,
                  const emodels::Node& shown, const RowErrors& errors, std::string_view summary) {
  const models::Wireguard wg = site.node_config().Wireguard;
  const std::vector<int> new_ports = FreePorts(site);
  mstch::array rows, active;
  for (size_t i = 0; i < shown.Forwards.size(); ++i) {
    const auto error = errors.find(i);
    rows.push_back(RowView(shown.Forwards[i], i, new_ports, error == errors.end() ? "" : error->second));
  }
  for (const emodels::Forward& f : node.Forwards)
    if (f.Enabled) active.push_back(ActiveView(f, node));
  mstch::array new_port_views(new_ports.begin(), new_ports.end());
  mstch::map data{
      {"Auth", detail::AuthView(site.sessions->GetAuth(req))},
      {"Node", NodeView(shown)},
      {"Wireguard", mstch::map{{"SecureIP", wg.SecureIP}, {"PrivateDNS", wg.PrivateDNS}}},
      {"NewPorts", new_port_views},
      {"AsServices", mstch::array(kAsServices.begin(), kAsServices.end())},
      {"GenLink", mstch::array(kGenLink.begin(), kGenLink.end())},
      {"Rows", rows},
      {"Forwards", active},
      {"ErrorSummary", errors.empty() ? std::string() : std::string(summary)},
  };
  renderTemplate(req, res, site, "forward.html", std::move(data));
}

void ShowDevice(const Site& site, const httpd::Request& req, httpd::Response& res) {
  const emodels::Node node = site.store->GetNode(DeviceAddress(req));
  RenderDevice(site, req, res, node, node, RebuildProblems(site, node),
               "Some forwards are not carried out; see the messages under their source ports.");
}

// Source ports held by enabled forwards other than the node's row `skip`.
std::vector<int> PortsTakenBesides(const Site& site, const emodels::Node& node, size_t skip) {
  std::vector<int> taken;
  for (const emodels::Node& other : site.store->GetNodes()) {
    if (other.IP == node.IP) continue;
    for (const emodels::Forward& f : other.Forwards)
      if (f.Enabled && f.SourcePort > 0) taken.push_back(f.SourcePort);
  }
  for (size_t i = 0; i < node.Forwards.size(); ++i)
    if (i != skip && node.Forwards[i].Enabled && node.Forwards[i].SourcePort > 0) taken.push_back(node.Forwards[i].SourcePort);
  return taken;
}

// The enabled rows whose source port may not be used, with why.
RowErrors RefusedSourcePorts(const Site& site, const emodels::Node& node) {
  const elib::SourcePortPolicy policy = elib::SourcePortPolicyOf(site.edge_config(), site.node_config());
  RowErrors errors;
  for (size_t i = 0; i < node.Forwards.size(); ++i) {
    const emodels::Forward& f = node.Forwards[i];
    if (!f.Enabled || f.SourcePort <= 0) continue;
    if (auto refused = elib::SourcePortProblem(f.SourcePort, policy, PortsTakenBesides(site, node, i)))
      errors[i] = *refused;
  }
  return errors;
}

// The form's rows laid over the node's forwards, row i on forward i.
void ApplyRows(emodels::Node& node, const httpd::Request& req, const models::Wireguard& wg) {
  const auto form = detail::FormFields(req);
  const auto field = [&form](const char* name) {
    const auto it = form.find(name);
    return it == form.end() ? std::vector<std::string>{} : it->second;
  };
  const std::vector<std::string> names = field("fwdname"), open_as = field("openas"), protocols = field("protocol"),
                                 methods = field("method"), ports = field("srcport"), enabled = field("enable");
  const auto at = [](const std::vector<std::string>& values, size_t i) { return i < values.size() ? values[i] : ""; };
  const size_t rows = std::min(field("index").size(), node.Forwards.size());
  for (size_t i = 0; i < rows; ++i) {
    emodels::Forward& f = node.Forwards[i];
    f.Name = at(names, i);
    f.OpenAs = at(open_as, i);
    f.Enabled = util::IsInSlice(std::to_string(i), enabled);
    f.Protocol = at(protocols, i);
    f.Method = at(methods, i);
    // A source port that is not a port number leaves the forward inactive.
    const std::optional<int> port = ParseInt(util::TrimSpace(at(ports, i)));
    f.SourcePort = f.Enabled && port && *port >= 1 && *port <= 65535 ? *port : 0;
    f.Command = elib::CalcCommand(f, wg);
  }
}

enum class AddResult { kAdded, kNotANumber, kOutOfRange };

// Appends a disabled forward for the form's "newport" unless the node has
// one for that port.
AddResult AddPort(emodels::Node& node, const httpd::Request& req) {
  const std::optional<int> port = ParseInt(util::TrimSpace(req.Param("newport")));
  if (!port) return AddResult::kNotANumber;
  if (*port < 1 || *port > 65535) return AddResult::kOutOfRange;
  const bool known = std::ranges::any_of(node.Forwards, [&](const emodels::Forward& f) { return f.PortNum == *port; });
  if (!known) {
    const std::optional<std::string_view> service = elib::PortName(*port);
    node.Forwards.push_back(emodels::NewForward(node, *port, service ? *service : "unknown"));
  }
  return AddResult::kAdded;
}

// Stores the form and rebuilds; false when a source port was refused, the
// page then shown again with the entered rows and nothing stored.
bool SaveDevice(const Site& site, const httpd::Request& req, httpd::Response& res, emodels::Node& node) {
  node.Name = req.Param("name");
  node.Notes = req.Param("notes");
  ApplyRows(node, req, site.node_config().Wireguard);
  if (const RowErrors refused = RefusedSourcePorts(site, node); !refused.empty()) {
    RenderDevice(site, req, res, site.store->GetNode(node.IP), node, refused,
                 "Nothing was saved: see the message under the source port.");
    res.status = 422;
    return false;
  }
  (void)site.store->SaveNode(node);  // the store logs its refusals
  if (site.setup_forwards) site.setup_forwards();
  return true;
}

void DeviceAction(const Site& site, const httpd::Request& req, httpd::Response& res) {
  const std::string ip = DeviceAddress(req);
  std::string action = req.Param("action");
  if (action.starts_with("add-")) action = "add";
  emodels::Node node = site.store->GetNode(ip);
  if (action == "delete") {
    (void)site.store->DeleteNode(ip);
    logging::Debug("Deleted: {}", ip);
    return detail::SeeOther(res, "/");
  }
  if (action == "add") {
    switch (AddPort(node, req)) {
      case AddResult::kNotANumber:
        fmt::print("Error: Port number must be a valid integer.\n");
        std::fflush(stdout);
        res.status = 400;
        res.SetContent("Port number must be a valid integer.\n", "text/plain; charset=utf-8");
        return;
      case AddResult::kOutOfRange:
        fmt::print("Error: Port number must be between 1 and 65535.\n");
        std::fflush(stdout);
        return detail::SeeOther(res, DevicePage(ip));
      case AddResult::kAdded:
        break;
    }
  }
  if ((action == "add" || action == "update" || action == "save") && !SaveDevice(site, req, res, node)) return;
  detail::SeeOther(res, action == "save" ? "/network" : DevicePage(ip));
}

}  // namespace

void Forward(const Site& site, const httpd::Request& req, httpd::Response& res) {
  // The address names the record's file and goes back out in redirects:
  // only a dotted IPv4 address is a device.
  if (!netwk::IsDottedIPv4(DeviceAddress(req))) {
    res.status = 404;
    res.SetContent("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  if (req.method == "GET" || req.method == "HEAD")
    ShowDevice(site, req, res);
  else if (req.method == "POST")
    DeviceAction(site, req, res);
}

}  // namespace kv::handlers
