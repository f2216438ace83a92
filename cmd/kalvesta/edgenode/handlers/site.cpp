// The production site and the helpers every handler uses.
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

std::string HostName() { return elib::SystemHostName(); }

std::string SenderIP(const httpd::Request& req) {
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

std::map<std::string, std::vector<std::string>> FormFields(const httpd::Request& req) {
  httpd::ParamMap parsed;
  if (req.Header("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    httpd::ParseFields(req.body, parsed);
  } else if (const size_t query = req.target.find('?'); query != std::string::npos) {
    httpd::ParseFields(std::string_view(req.target).substr(query + 1), parsed);
  }
  // Equal names keep the order they were sent in.
  std::map<std::string, std::vector<std::string>> fields;
  for (auto& [name, value] : parsed) fields[name].push_back(std::move(value));
  return fields;
}

void SeeOther(httpd::Response& res, const std::string& target) { res.Redirect(target, 303); }

}  // namespace detail

Site ProductionSite() {
  Site site;
  site.sessions = &elib::GetSessions();
  site.login = [](const std::string& username, const std::string& password) -> util::Result<bool> {
    rpcclient::RPCClient rpc;
    auto answer = client::AgentClient(rpc, models::GetConfigManager()).LoginEdgeUIAnswer(username, password);
    if (!answer) return std::unexpected(answer.error());
    return answer->authenticated;  // a refusal is false, logged by the client in the server's words
  };
  site.node_config = [] { return models::GetConfigManager().GetConfigCopy(); };
  site.edge_config = [] { return emodels::GetEdgeConfigManager().GetConfigCopy(); };
  site.edge_settings = &emodels::GetEdgeConfigManager();
  site.store = &emodels::GetStore();
  site.scanner_running = [] { return scanner::GetScannerInstance().Running(); };
  site.scanner_start = [](bool continuous) { scanner::GetScannerInstance().Start(continuous); };
  site.scanner_stop = [] { scanner::GetScannerInstance().Stop(); };
  site.discover_networks = [] { return scanner::DiscoverNetworks(); };
  site.mesh_status = [] {
    rpcclient::RPCClient rpc;
    // The internet state of the agent's last sync: showing the page sends
    // no probes.
    return screens::GatherStatus(
        {rpc, models::GetConfigManager(), [] { return models::GetAppStateManager().GetInternet() == "Online"; }});
  };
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
