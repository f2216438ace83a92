// The production site and the helpers every handler uses.
#include <unistd.h>

#include <climits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "emodels/emodels.h"
#include "handlers/handlers.h"
#include "handlers/site_detail.h"
#include "models/models.h"
#include "netwk/netwk.h"
#include "rpcclient/rpcclient.h"
#include "scanner/scanner.h"
#include "util/util.h"

namespace kv::handlers {

namespace detail {

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string SenderIP(const httplib::Request& req) {
  netwk::SenderRequest sender;
  sender.headers.assign(req.headers.begin(), req.headers.end());
  sender.remote_addr = req.remote_addr + ":" + std::to_string(req.remote_port);
  return netwk::GetSenderIP(sender);
}

mstch::map AuthView(const elib::Auth& auth) {
  return mstch::map{{"Username", auth.Username},
                    {"IsAuth", auth.IsAuth},
                    {"IsAdmin", auth.IsAdmin},
                    {"titlecase", mstch::map{{"Username", util::NameCase(auth.Username)}}}};
}

std::map<std::string, std::vector<std::string>> FormFields(const httplib::Request& req) {
  const bool urlencoded = req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded");
  std::string_view form;
  if (urlencoded) {
    form = req.body;
  } else if (const size_t query = req.target.find('?'); query != std::string::npos) {
    form = std::string_view(req.target).substr(query + 1);
  }
  std::map<std::string, std::vector<std::string>> fields;
  for (std::string_view pair : util::Split(form, '&')) {
    const size_t eq = pair.find('=');
    const std::string value = eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    fields[httplib::detail::decode_url(std::string(pair.substr(0, eq)), true)].push_back(
        httplib::detail::decode_url(value, true));
  }
  return fields;
}

void SeeOther(httplib::Response& res, const std::string& target) { res.set_redirect(target, 303); }

}  // namespace detail

Site ProductionSite() {
  Site site;
  site.sessions = &elib::GetSessions();
  site.login = [](const std::string& username, const std::string& password) {
    rpcclient::RPCClient rpc;
    return client::AgentClient(rpc, models::GetConfigManager()).LoginEdgeUI(username, password);
  };
  site.node_config = [] { return models::GetConfigManager().GetConfigCopy(); };
  site.edge_config = [] { return emodels::GetEdgeConfigManager().GetConfigCopy(); };
  site.edge_settings = &emodels::GetEdgeConfigManager();
  site.store = &emodels::GetStore();
  site.scanner_running = [] { return scanner::GetScannerInstance().Running(); };
  site.scanner_start = [](bool continuous) { scanner::GetScannerInstance().Start(continuous); };
  site.scanner_stop = [] { scanner::GetScannerInstance().Stop(); };
  site.discover_networks = [] { return scanner::DiscoverNetworks(); };
  site.socks_switch = [](bool on) { (void)(on ? elib::GetSocksServer().Start() : elib::GetSocksServer().Stop()); };
  site.socks_running = [] { return elib::GetSocksServer().IsRunning(); };
  site.monitor = &elib::GetMonitorInst();
  site.monitor_switch = [](bool on) { elib::GetMonitorInst().ManageMonitor(on); };
  site.monitor_running = [] { return elib::GetMonitorInst().Running(); };
  site.setup_forwards = [] { elib::SetupForwards(); };
  site.forward_problems = [] { return elib::ForwardProblems(); };
  site.assets = embedded::Assets();
  return site;
}

}  // namespace kv::handlers
