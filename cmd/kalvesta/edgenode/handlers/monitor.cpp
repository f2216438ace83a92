// The internet monitor's settings page, "/monitor/config".
#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

#include "elib/elib.h"
#include "emodels/emodels.h"
#include "handlers/handlers.h"
#include "handlers/site_detail.h"
#include "logging/logging.h"
#include "util/util.h"

namespace kv::handlers {
namespace {

bool IsIPAddress(const std::string& text) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// A whole decimal number with an optional sign and nothing around it, else the fallback.
int IntOr(std::string_view text, int fallback) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty() ? value : fallback;
}

bool MonitorRunning(const Site& site) { return site.monitor_running && site.monitor_running(); }

mstch::map MonitorView(const emodels::MonitorConfig& m) {
  return mstch::map{{"Name", m.Name},         {"PlugIP", m.PlugIP},   {"TargetIP", m.TargetIP},
                    {"PollTime", m.PollTime}, {"ErrorLimit", m.ErrorLimit}, {"OffTime", m.OffTime},
                    {"BootTime", m.BootTime}};
}

// The history as one text: the layout indents every line of a page's
// template, which would show inside the pre-formatted block; a value's own
// lines are left alone.
mstch::map MonitorLogView(const emodels::MonitorLog& log) {
  std::string text;
  for (const std::string& line : log.Log) text += line + "\n";
  return mstch::map{{"Status", log.Status}, {"ErrorCount", log.ErrorCount}, {"Text", text}};
}

void ShowMonitor(const Site& site, const httplib::Request& req, httplib::Response& res) {
  const elib::MonitorOptions& files = site.monitor->Options();
  const emodels::EdgeConfig config = site.edge_config();
  mstch::map data{
      {"Auth", detail::AuthView(site.sessions->GetAuth(req))},
      {"Config", mstch::map{{"Monitor", mstch::map{{"Auto", config.Monitor.Auto}}}}},
      {"NetworkMonitor", mstch::map{{"Running", MonitorRunning(site)}}},
      {"Monitor", MonitorView(emodels::GetMonitor(files.config_path))},
      {"MonitorLog", MonitorLogView(emodels::GetMonitorLog(files.log_path))},
  };
  renderTemplate(res, site, "monitor-config.html", std::move(data));
}

// The page's switch: on only while the form says "monitor=true", so a post
// without it stops a running monitor.
void SwitchMonitor(const Site& site, const httplib::Request& req) {
  const bool wanted = req.get_param_value("monitor") == "true";
  if (wanted == MonitorRunning(site) || !site.monitor_switch) return;
  site.monitor_switch(wanted);
  logging::Debug("Monitor is {}", MonitorRunning(site));
}

void SaveSettings(const Site& site, const httplib::Request& req) {
  const std::string& path = site.monitor->Options().config_path;
  emodels::MonitorConfig settings = emodels::GetMonitor(path);
  settings.Name = util::TrimSpace(req.get_param_value("name"));
  settings.PlugIP = util::TrimSpace(req.get_param_value("plugip"));
  if (!IsIPAddress(settings.PlugIP)) logging::Debug("PlugIP is not valid");
  settings.TargetIP = util::TrimSpace(req.get_param_value("targetip"));
  if (!IsIPAddress(settings.TargetIP)) settings.TargetIP = elib::MonitorFallbackTarget();
  settings.PollTime = IntOr(req.get_param_value("polltime"), 30);
  settings.ErrorLimit = IntOr(req.get_param_value("errorlimit"), 3);
  settings.OffTime = IntOr(req.get_param_value("offtime"), 10);
  settings.BootTime = IntOr(req.get_param_value("boottime"), 300);
  settings.Updated = util::Time::Now();
  (void)emodels::Save(settings, path);
}

void UpdateMonitor(const Site& site, const httplib::Request& req, httplib::Response& res) {
  SwitchMonitor(site, req);
  elib::MonitorInst& monitor = *site.monitor;
  const std::string action = req.get_param_value("action");
  // After a plug action or an update the browser is sent back to the page,
  // which then shows the history the action wrote.
  if (action == "close") return detail::SeeOther(res, "/tools");
  if (action == "plug-prog" || action == "plug-stat") {
    std::printf("Program Plug\n");
    std::fflush(stdout);
    action == "plug-prog" ? (void)monitor.SmartPlugProgram() : (void)monitor.SmartPlugOkay();
    return detail::SeeOther(res, "/monitor/config");
  }
  if (action == "plug-reboot") {
    monitor.RebootSmartPlug();
    return detail::SeeOther(res, "/monitor/config");
  }
  if (action != "save" && action != "update") return detail::SeeOther(res, "/monitor/config");
  SaveSettings(site, req);
  if (!monitor.SmartPlugOkay()) {
    (void)monitor.SmartPlugProgram();
    (void)monitor.SmartPlugOkay();
  }
  detail::SeeOther(res, action == "save" ? "/tools" : "/monitor/config");
}

}  // namespace

void MonitorConfig(const Site& site, const httplib::Request& req, httplib::Response& res) {
  if (site.monitor == nullptr) {
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain; charset=utf-8");
    return;
  }
  if (req.method == "GET" || req.method == "HEAD")
    ShowMonitor(site, req, res);
  else if (req.method == "POST")
    UpdateMonitor(site, req, res);
}

}  // namespace kv::handlers
