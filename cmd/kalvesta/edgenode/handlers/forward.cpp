// The device page "/forward/{ip}": a LAN device's name and notes, its
// forwards (one form row per known port) and the ports added by hand. Every
// save rebuilds the rules and relays of all active forwards.
#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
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

// One form row. Its source port field shows what was typed when the form
// was refused, else the stored port; a row without one offers the i-th
// free port (when the free ports run out the field stays empty for the
// user to fill). The error stands under the source port.
mstch::map RowView(const emodels::Forward& f, size_t i, const std::vector<int>& new_ports,
                   const std::optional<std::string>& typed, const std::string& error) {
  std::string srcport;
  if (typed)
    srcport = *typed;
  else if (f.SourcePort != 0)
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

// What the page shows of the device: its rows (the stored ones, or a
// refused form's with every field as typed), the messages under the
// fields, and the summary above the tables when there is any message.
struct DeviceForm {
  emodels::Node node;
  std::vector<std::string> source_ports;  // as typed; empty: as stored
  std::string new_port;                   // the "Add port" field as typed
  RowErrors errors;                       // under the rows' source ports
  std::string new_port_error;             // under the "Add port" field
  bool HasMessages() const { return !errors.empty() || !new_port_error.empty(); }
};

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

// The page for the stored node with its active forwards, and the form as
// `shown` with its messages.
void RenderDevice(const Site& site, const httpd::Request& req, httpd::Response& res, const emodels::Node& stored,
                  const DeviceForm& shown, std::string_view summary) {
  const models::Wireguard wg = site.node_config().Wireguard;
  const std::vector<int> new_ports = FreePorts(site);
  mstch::array rows, active;
  for (size_t i = 0; i < shown.node.Forwards.size(); ++i) {
    const auto error = shown.errors.find(i);
    const std::optional<std::string> typed =
        i < shown.source_ports.size() ? std::optional(shown.source_ports[i]) : std::nullopt;
    rows.push_back(RowView(shown.node.Forwards[i], i, new_ports, typed,
                           error == shown.errors.end() ? "" : error->second));
  }
  for (const emodels::Forward& f : stored.Forwards)
    if (f.Enabled) active.push_back(ActiveView(f, stored));
  mstch::array new_port_views(new_ports.begin(), new_ports.end());
  mstch::map data{
      {"Auth", detail::AuthView(site.sessions->GetAuth(req))},
      {"Node", NodeView(shown.node)},
      {"Wireguard", mstch::map{{"SecureIP", wg.SecureIP}, {"PrivateDNS", wg.PrivateDNS}}},
      {"NewPorts", new_port_views},
      {"NewPort", shown.new_port},
      {"NewPortError", shown.new_port_error},
      {"AsServices", mstch::array(kAsServices.begin(), kAsServices.end())},
      {"GenLink", mstch::array(kGenLink.begin(), kGenLink.end())},
      {"Rows", rows},
      {"Forwards", active},
      {"ErrorSummary", shown.HasMessages() ? std::string(summary) : std::string()},
  };
  renderTemplate(req, res, site, "forward.html", std::move(data));
}

void ShowDevice(const Site& site, const httpd::Request& req, httpd::Response& res) {
  const emodels::Node node = site.store->GetNode(DeviceAddress(req));
  RenderDevice(site, req, res, node, DeviceForm{.node = node, .errors = RebuildProblems(site, node)},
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

// The enabled rows whose source port field holds no number, or a number
// that may not be used, with why.
RowErrors RefusedSourcePorts(const Site& site, const DeviceForm& form) {
  const elib::SourcePortPolicy policy = elib::SourcePortPolicyOf(site.edge_config(), site.node_config());
  RowErrors errors;
  for (size_t i = 0; i < form.node.Forwards.size(); ++i) {
    const emodels::Forward& f = form.node.Forwards[i];
    if (!f.Enabled) continue;
    if (i < form.source_ports.size() && !ParseInt(util::TrimSpace(form.source_ports[i])))
      errors[i] = fmt::format("Enter a source port from {} to {}.", policy.first, policy.last);
    else if (auto refused = elib::SourcePortProblem(f.SourcePort, policy, PortsTakenBesides(site, form.node, i)))
      errors[i] = *refused;
  }
  return errors;
}

// The form's rows laid over the node's forwards, row i on forward i; each
// row's source port field is kept as typed. An enabled row takes the number
// typed, whatever it is (RefusedSourcePorts judges it); a disabled row
// releases its port.
void ApplyRows(DeviceForm& form, const httpd::Request& req, const models::Wireguard& wg) {
  const auto fields = detail::FormFields(req);
  const auto field = [&fields](const char* name) {
    const auto it = fields.find(name);
    return it == fields.end() ? std::vector<std::string>{} : it->second;
  };
  const std::vector<std::string> names = field("fwdname"), open_as = field("openas"), protocols = field("protocol"),
                                 methods = field("method"), ports = field("srcport"), enabled = field("enable");
  const auto at = [](const std::vector<std::string>& values, size_t i) { return i < values.size() ? values[i] : ""; };
  const size_t rows = std::min(field("index").size(), form.node.Forwards.size());
  for (size_t i = 0; i < rows; ++i) {
    emodels::Forward& f = form.node.Forwards[i];
    f.Name = at(names, i);
    f.OpenAs = at(open_as, i);
    f.Enabled = util::IsInSlice(std::to_string(i), enabled);
    f.Protocol = at(protocols, i);
    f.Method = at(methods, i);
    form.source_ports.push_back(at(ports, i));
    f.SourcePort = f.Enabled ? ParseInt(util::TrimSpace(at(ports, i))).value_or(0) : 0;
    f.Command = elib::CalcCommand(f, wg);
  }
}

// Appends a disabled forward for the form's "newport" unless the node has
// one for that port; anything but a port number is refused.
void AddPort(DeviceForm& form, const httpd::Request& req) {
  form.new_port = req.Param("newport");
  const std::optional<int> port = ParseInt(util::TrimSpace(form.new_port));
  if (!port || *port < 1 || *port > 65535) {
    form.new_port_error = "Enter a port number from 1 to 65535.";
    return;
  }
  emodels::Node& node = form.node;
  const bool known = std::ranges::any_of(node.Forwards, [&](const emodels::Forward& f) { return f.PortNum == *port; });
  if (!known) {
    const std::optional<std::string_view> service = elib::PortName(*port);
    node.Forwards.push_back(emodels::NewForward(node, *port, service ? *service : "unknown"));
  }
}

// Device saves run one at a time: each checks its source ports against
// what the others stored, so two at once could each take the same port.
std::mutex& SaveMutex() {
  static std::mutex mu;
  return mu;
}

// Stores the form (with the port of "Add port" when adding) and rebuilds;
// false when a field was refused, the page then shown again with the form
// as entered and nothing stored.
bool SaveDevice(const Site& site, const httpd::Request& req, httpd::Response& res, bool adding) {
  const std::lock_guard lock(SaveMutex());
  DeviceForm form{.node = site.store->GetNode(DeviceAddress(req))};
  form.node.Name = req.Param("name");
  form.node.Notes = req.Param("notes");
  ApplyRows(form, req, site.node_config().Wireguard);
  form.errors = RefusedSourcePorts(site, form);
  if (adding) AddPort(form, req);
  if (form.HasMessages()) {
    RenderDevice(site, req, res, site.store->GetNode(form.node.IP), form,
                 "Nothing was saved: see the messages under the fields.");
    res.status = 422;
    return false;
  }
  (void)site.store->SaveNode(form.node);  // the store logs its refusals
  if (site.setup_forwards) site.setup_forwards();
  return true;
}

void DeviceAction(const Site& site, const httpd::Request& req, httpd::Response& res) {
  const std::string ip = DeviceAddress(req);
  std::string action = req.Param("action");
  if (action.starts_with("add-")) action = "add";
  if (action == "delete") {
    (void)site.store->DeleteNode(ip);
    logging::Debug("Deleted: {}", ip);
    return detail::SeeOther(res, "/");
  }
  if ((action == "add" || action == "update" || action == "save") && !SaveDevice(site, req, res, action == "add"))
    return;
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
