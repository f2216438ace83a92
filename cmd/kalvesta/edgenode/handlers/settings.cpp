// The node's own settings page ("/config"): the LAN address, gateway and DNS
// server the node should use, static or by DHCP. The page only stores them
// in the edge configuration; nothing here changes the host's network.
#include <arpa/inet.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "handlers/handlers.h"
#include "handlers/site_detail.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "util/util.h"

namespace kv::handlers {
namespace {

// Field name -> message, as the form marks its fields invalid.
using FieldErrors = std::map<std::string, std::string>;

// Where the host's address comes from, as the page says it.
std::string AddressingText(elib::Addressing addressing) {
  switch (addressing) {
    case elib::Addressing::kStatic: return "Static: set on this host";
    case elib::Addressing::kDhcp: return "DHCP: leased from a DHCP server";
    case elib::Addressing::kUnknown: break;
  }
  return "Not known";
}

// The host's address on its default route, "192.168.1.10/24"; empty
// without a default route.
std::string HostAddress() {
  const std::string ip = netwk::GetDefaultIP();
  return ip.empty() ? std::string() : ip + "/" + netwk::GetDefaultNetwork().second;
}

// The host's current address (and where it comes from), gateway, DNS server
// and hardware address, shown beside the form.
mstch::map SystemView(const Site& site) {
  const std::string local_ip = HostAddress();
  const std::string address = local_ip.substr(0, local_ip.find('/'));
  const elib::Addressing addressing =
      site.addressing && !address.empty() ? site.addressing(address) : elib::Addressing::kUnknown;
  return mstch::map{{"LocalIP", local_ip},
                    {"AddressFrom", AddressingText(addressing)},
                    {"Macaddress", netwk::GetMacAddr()},
                    {"Gateway", netwk::GetDefaultGateway()},
                    {"DNS", netwk::GetDNS()}};
}

// The three fields of static addressing, each with its message if any.
mstch::array StaticFieldViews(const emodels::LocalNetSettings& local_net, const FieldErrors& errors) {
  const struct {
    std::string name, label, value, placeholder;
  } fields[] = {
      {"localipn", "Static IP/Prefix", local_net.LocalIPn, "e.g. 192.168.1.100/24"},
      {"gateway", "Default Gateway", local_net.Gateway, "e.g. 192.168.1.1"},
      {"dns", "DNS Server", local_net.DNS, "e.g. 192.168.1.1"},
  };
  mstch::array views;
  for (const auto& f : fields) {
    const auto error = errors.find(f.name);
    views.push_back(mstch::map{{"Name", f.name},
                               {"Label", f.label},
                               {"Value", f.value},
                               {"Placeholder", f.placeholder},
                               {"Error", error == errors.end() ? std::string() : error->second}});
  }
  return views;
}

void RenderSettings(const Site& site, const httpd::Request& req, httpd::Response& res,
                    const emodels::EdgeConfig& config, const FieldErrors& errors) {
  mstch::map data = SystemView(site);
  data["Auth"] = detail::AuthView(site.sessions->GetAuth(req));
  data["Config"] = detail::EdgeConfigView(config);
  data["LocalNet"] = detail::LocalNetView(config.LocalNet);
  mstch::map messages;
  for (const auto& [field, message] : errors) messages[field] = message;
  data["Errors"] = messages;
  data["StaticFields"] = StaticFieldViews(config.LocalNet, errors);
  renderTemplate(req, res, site, "config.html", std::move(data));
}

void ShowSettings(const Site& site, const httpd::Request& req, httpd::Response& res) {
  const std::string host_address = HostAddress();
  emodels::EdgeConfig config;
  {
    // Shown in the form, not saved: the next save writes them.
    std::unique_lock lock(site.edge_settings->ConfigMutex());
    emodels::LocalNetSettings& local_net = site.edge_settings->GetConfigInstance()->LocalNet;
    local_net.Hostname = detail::HostName();
    // Without a default route there is no address to propose.
    if (!local_net.IsStatic && local_net.LocalIPn.empty()) local_net.LocalIPn = host_address;
    config = *site.edge_settings->GetConfigInstance();
  }
  logging::Debug("wasstatic={}", config.LocalNet.IsStatic);
  RenderSettings(site, req, res, config, {});
}

bool IsIPAddress(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return text.find('\0') == std::string::npos &&
         (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1);
}

// The name for the host's 127.0.1.1 line: the posted host name, else the
// name the system has now. The page sends no host name field, so a save
// usually stores it empty and the system's name is kept on the line.
std::string LoopbackHostName(const emodels::LocalNetSettings& local_net) {
  return local_net.Hostname.empty() ? detail::HostName() : local_net.Hostname;
}

// The stored values are checked whether static is on or not, so a DHCP node
// also keeps valid fallback settings. A posted host name must be one that
// may stand on the 127.0.1.1 line.
FieldErrors CheckLocalNet(const emodels::LocalNetSettings& local_net) {
  FieldErrors errors;
  if (!netwk::ParseCIDRtoIPNet(local_net.LocalIPn)) errors["localipn"] = "That Static IP/Prefix is not valid";
  if (!IsIPAddress(local_net.Gateway)) errors["gateway"] = "That Gateway IP is not valid";
  if (!IsIPAddress(local_net.DNS)) errors["dns"] = "That DNS IP is not valid";
  if (local_net.Hostname.empty()) return errors;
  if (auto name = elib::CheckLoopbackHostName(local_net.Hostname, detail::HostName()); !name)
    errors["hostname"] = name.error().msg;
  return errors;
}

void SaveSettings(const Site& site, const httpd::Request& req, httpd::Response& res) {
  std::unique_lock lock(site.edge_settings->ConfigMutex());
  emodels::EdgeConfig& config = *site.edge_settings->GetConfigInstance();
  emodels::LocalNetSettings& local_net = config.LocalNet;
  local_net.IsStatic = req.HasParam("isstatic") && !util::TrimSpace(req.Param("isstatic")).empty();
  const std::string stored_hostname =
      std::exchange(local_net.Hostname, util::TrimSpace(req.Param("hostname")));
  if (local_net.IsStatic) {
    local_net.LocalIPn = util::TrimSpace(req.Param("localipn"));
    local_net.Gateway = util::TrimSpace(req.Param("gateway"));
    local_net.DNS = util::TrimSpace(req.Param("dns"));
  }
  if (const FieldErrors errors = CheckLocalNet(local_net); !errors.empty()) {
    // The entered values stay in the live record for the form, unsaved.
    const emodels::EdgeConfig shown = config;
    // A refused host name must not reach the file through a later save.
    if (errors.contains("hostname")) local_net.Hostname = stored_hostname;
    lock.unlock();
    RenderSettings(site, req, res, shown, errors);
    return;
  }
  elib::UpdateEtcHosts(LoopbackHostName(local_net), site.hosts_file);
  if (auto saved = site.edge_settings->SaveWhileLocked(); !saved) logging::Error("save settings: {}", saved.error().msg);
  lock.unlock();
  detail::SeeOther(res, "/status");
}

void SettingsAction(const Site& site, const httpd::Request& req, httpd::Response& res) {
  // "reboot" is offered by the form but the page never restarts the host.
  if (req.Param("action") == "save") {
    SaveSettings(site, req, res);
    return;
  }
  detail::SeeOther(res, "/status");
}

}  // namespace

void Config(const Site& site, const httpd::Request& req, httpd::Response& res) {
  if (site.edge_settings == nullptr) {
    res.status = 500;
    res.SetContent("Internal Server Error", "text/plain; charset=utf-8");
    return;
  }
  detail::GetOrPost(site, req, res, ShowSettings, SettingsAction);
}

}  // namespace kv::handlers
