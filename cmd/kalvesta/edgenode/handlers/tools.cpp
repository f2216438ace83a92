// The tools page, its live stream of diagnostics (server-sent events) and
// the SOCKS page.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "handlers/handlers.h"
#include "handlers/site_detail.h"
#include "logging/logging.h"
#include "netwk/netwk.h"

namespace kv::handlers {
namespace {

using namespace std::chrono_literals;

// How often a stream waiting for its program's next line looks whether the
// browser has gone.
constexpr auto kGoneCheck = 200ms;

mstch::map SocksView() {
  const elib::SocksServerInst& socks = elib::GetSocksServer();
  return mstch::map{{"Server", socks.GetServer()}, {"Port", socks.GetPort()}};
}

mstch::map PageData(const Site& site, const httpd::Request& req) {
  const models::Config config = site.node_config();
  return mstch::map{
      {"Auth", detail::AuthView(site.sessions->GetAuth(req))},
      {"RemoteIP", detail::SenderIP(req)},
      {"Config", mstch::map{{"Wireguard", mstch::map{{"SecureIP", config.Wireguard.SecureIP},
                                                     {"PrivateDNS", config.Wireguard.PrivateDNS}}}}},
      {"SocksServer", SocksView()},
      {"Socks", detail::ControlView(detail::kSocksControl, site.socks_running)},
      {"IP", netwk::GetDefaultIP()},
  };
}

// Sends every text of the queue as "data: TEXT\n\n" the moment it comes and
// ends the answer when the queue is closed. A browser that goes away cancels
// the queue, which ends its program at once.
void StreamQueue(httpd::Response& res, std::shared_ptr<elib::TextQueue> queue) {
  res.Stream("text/event-stream", [queue](httpd::StreamSink& sink) {
    for (;;) {
      bool closed = false;
      if (auto text = queue->TakeFor(kGoneCheck, closed)) {
        if (!sink.Write("data: " + *text + "\n\n")) break;
        continue;
      }
      if (closed) return;
      if (sink.ClientGone()) break;
    }
    queue->Cancel();
  });
}

// ping, traceroute and the speed test. A destination they could take as an
// option streams the reason it is refused, and a run over the bounds streams
// the message to wait; neither runs anything. The bound is kept per user,
// so that one user's several sessions share it.
std::shared_ptr<elib::TextQueue> StartTool(const Site& site, const httpd::Request& req, const std::string& action,
                                           const std::string& dest) {
  if (action != "speed") {
    if (auto checked = elib::CheckToolDestination(dest); !checked) return elib::QueueOf(checked.error().msg);
  }
  auto slot = site.tool_slots->Take(site.sessions->GetAuth(req).Username);
  if (!slot) return elib::QueueOf(slot.error().msg);
  if (action == "speed") return elib::SpeedTestStream(elib::SpeedTestURL(), std::move(*slot));
  if (action == "ping") return elib::StreamCommand({"ping", "-c", "4", dest}, std::move(*slot));
  return elib::StreamCommand({"traceroute", dest}, std::move(*slot));
}

// The page's SOCKS and monitor buttons post "socks-start", "socks-stop",
// "monitor-start" or "monitor-stop" here; any post comes back to the page.
void ToolsAction(const Site& site, const httpd::Request& req) {
  const std::string action = req.Param("action");
  if ((action == "socks-start" || action == "socks-stop") && site.socks_switch)
    site.socks_switch(action == "socks-start");
  if ((action == "monitor-start" || action == "monitor-stop") && site.monitor_switch)
    site.monitor_switch(action == "monitor-start");
}

}  // namespace

void Tools(const Site& site, const httpd::Request& req, httpd::Response& res) {
  if (req.method == "POST") ToolsAction(site, req);
  if (req.method != "GET" && req.method != "HEAD") return detail::SeeOther(res, "/tools");
  mstch::map data = PageData(site, req);
  data["MAC"] = netwk::GetMacAddr();
  data["Monitor"] = detail::ControlView(detail::kMonitorControl, site.monitor_running);
  renderTemplate(req, res, site, "tools.html", std::move(data));
}

void ToolsStream(const Site& site, const httpd::Request& req, httpd::Response& res) {
  if (req.method != "GET") return;
  const std::string dest = req.Param("dest");
  // Without a destination nothing runs, the switches included.
  if (dest.empty()) return;
  res.SetHeader("Cache-Control", "no-cache");
  res.SetHeader("Connection", "keep-alive");
  const std::string action = req.Param("action");
  // The stream only reports; the switches are posts to the tools page.
  if (action == "ping" || action == "trace" || action == "speed")
    return StreamQueue(res, StartTool(site, req, action, dest));
  res.SetContent("", "text/event-stream");
}

void Socks(const Site& site, const httpd::Request& req, httpd::Response& res) {
  if (req.method == "POST") {
    const std::string action = req.Param("action");
    if (action == "socks-stop" || action == "socks-start") {
      std::puts(action == "socks-stop" ? "Stopping Socks" : "Starting Socks");
      std::fflush(stdout);
      if (site.socks_switch) site.socks_switch(action == "socks-start");
    }
    // The page's own actions come back to it.
    return detail::SeeOther(res, "/socks");
  }
  if (req.method != "GET" && req.method != "HEAD") return;
  renderTemplate(req, res, site, "socks.html", PageData(site, req));
}

}  // namespace kv::handlers
