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

// The page with the settings shown (the stored ones, or those a refused
// post entered) and the message for the plug address, if any.
void RenderMonitor(const Site& site, const httpd::Request& req, httpd::Response& res,
                   const emodels::MonitorConfig& shown, const std::string& plug_error = {}) {
  const emodels::EdgeConfig config = site.edge_config();
  mstch::map data{
      {"Auth", detail::AuthView(site.sessions->GetAuth(req))},
      {"Config", mstch::map{{"Monitor", mstch::map{{"Auto", config.Monitor.Auto}}}}},
      {"NetworkMonitor", mstch::map{{"Running", MonitorRunning(site)}}},
      {"Monitor", MonitorView(shown)},
      {"MonitorLog", MonitorLogView(emodels::GetMonitorLog(site.monitor->Options().log_path))},
      {"Errors", mstch::map{{"plugip", plug_error}}},
  };
  renderTemplate(req, res, site, "monitor-config.html", std::move(data));
}

void ShowMonitor(const Site& site, const httpd::Request& req, httpd::Response& res) {
  RenderMonitor(site, req, res, emodels::GetMonitor(site.monitor->Options().config_path));
}

// The page's switch: on only while the form says "monitor=true", so a post
// without it stops a running monitor.
void SwitchMonitor(const Site& site, const httpd::Request& req) {
  const bool wanted = req.Param("monitor") == "true";
  if (wanted == MonitorRunning(site) || !site.monitor_switch) return;
  site.monitor_switch(wanted);
  logging::Debug("Monitor is {}", MonitorRunning(site));
}

// The stored settings with the form's values laid over them.
emodels::MonitorConfig PostedSettings(const Site& site, const httpd::Request& req) {
  emodels::MonitorConfig settings = emodels::GetMonitor(site.monitor->Options().config_path);
  settings.Name = util::TrimSpace(req.Param("name"));
  settings.PlugIP = util::TrimSpace(req.Param("plugip"));
  settings.TargetIP = util::TrimSpace(req.Param("targetip"));
  if (!IsIPAddress(settings.TargetIP)) settings.TargetIP = elib::MonitorFallbackTarget();
  settings.PollTime = IntOr(req.Param("polltime"), 30);
  settings.ErrorLimit = IntOr(req.Param("errorlimit"), 3);
  settings.OffTime = IntOr(req.Param("offtime"), 10);
  settings.BootTime = IntOr(req.Param("boottime"), 300);
  return settings;
}

// Stores the posted settings, unless the plug address is refused: then the
// page shows them with the reason, the stored ones stay, and false.
bool SaveSettings(const Site& site, const httpd::Request& req, httpd::Response& res) {
  emodels::MonitorConfig settings = PostedSettings(site, req);
  if (auto plug = elib::ParsePlugAddress(settings.PlugIP); !plug) {
    RenderMonitor(site, req, res, settings, plug.error().msg);
    return false;
  }
  settings.Updated = util::Time::Now();
  (void)emodels::Save(settings, site.monitor->Options().config_path);
  return true;
}

void UpdateMonitor(const Site& site, const httpd::Request& req, httpd::Response& res) {
  SwitchMonitor(site, req);
  elib::MonitorInst& monitor = *site.monitor;
  const std::string action = req.Param("action");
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
  if (!SaveSettings(site, req, res)) return;
  if (!monitor.SmartPlugOkay()) {
    (void)monitor.SmartPlugProgram();
    (void)monitor.SmartPlugOkay();
  }
  detail::SeeOther(res, action == "save" ? "/tools" : "/monitor/config");
}

}  // namespace

void MonitorConfig(const Site& site, const httpd::Request& req, httpd::Response& res) {
  if (site.monitor == nullptr) {
    res.status = 500;
    res.SetContent("Internal Server Error", "text/plain; charset=utf-8");
    return;
  }
  if (req.method == "GET" || req.method == "HEAD")
    ShowMonitor(site, req, res);
  else if (req.method == "POST")
    UpdateMonitor(site, req, res);
}

}  // namespace kv::handlers
