// The tools page, its live stream of diagnostics (server-sent events) and
// the SOCKS page.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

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

mstch::map SocksView(const Site& site) {
  const elib::SocksServerInst& socks = elib::GetSocksServer();
  return mstch::map{{"Running", site.socks_running && site.socks_running()},
                    {"Server", socks.GetServer()},
                    {"Port", socks.GetPort()}};
}

mstch::map PageData(const Site& site, const httplib::Request& req) {
  const models::Config config = site.node_config();
  return mstch::map{
      {"Auth", detail::AuthView(site.sessions->GetAuth(req))},
      {"RemoteIP", detail::SenderIP(req)},
      {"Config", mstch::map{{"Wireguard", mstch::map{{"SecureIP", config.Wireguard.SecureIP},
                                                     {"PrivateDNS", config.Wireguard.PrivateDNS}}}}},
      {"SocksServer", SocksView(site)},
      {"IP", netwk::GetDefaultIP()},
  };
}

std::string AddressText(const sockaddr_storage& address, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  return text;
}

// The request's connection socket, found by its two ends among the
// process's descriptors (the web library does not hand it out), or -1. The
// handler runs on the connection's own thread, which keeps it open.
int ConnectionSocket(const httplib::Request& req) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) continue;
    int local_port = 0, peer_port = 0;
    if (AddressText(peer, peer_port) == req.remote_addr && peer_port == req.remote_port &&
        AddressText(local, local_port) == req.local_addr && local_port == req.local_port) {
      found = fd;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// Whether the browser has closed its end of the connection.
bool ClientGone(int fd) {
  if (fd < 0) return false;
  pollfd watched{fd, POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Sends every text of the queue as "data: TEXT\n\n" the moment it comes and
// ends the answer when the queue is closed. A browser that goes away cancels
// the queue, which ends its program at once.
void StreamQueue(const httplib::Request& req, httplib::Response& res, std::shared_ptr<elib::TextQueue> queue) {
  const int connection = ConnectionSocket(req);
  res.set_chunked_content_provider(
      "text/event-stream",
      [queue, connection](size_t, httplib::DataSink& sink) {
        for (;;) {
          bool closed = false;
          if (auto text = queue->TakeFor(kGoneCheck, closed)) {
            const std::string event = "data: " + *text + "\n\n";
            return sink.write(event.data(), event.size());
          }
          if (closed) {
            sink.done();
            return true;
          }
          if (ClientGone(connection)) return false;
        }
      },
      [queue](bool) { queue->Cancel(); });
}

std::shared_ptr<elib::TextQueue> OneText(std::string text) {
  auto queue = std::make_shared<elib::TextQueue>();
  std::thread([queue, text = std::move(text)]() mutable {
    queue->Put(std::move(text));
    queue->Close();
  }).detach();
  return queue;
}

// ping and traceroute, run only for a destination they cannot take as an
// option; a refused one streams the reason.
std::shared_ptr<elib::TextQueue> Diagnostic(const std::string& action, const std::string& dest) {
  if (auto checked = elib::CheckToolDestination(dest); !checked) return OneText(checked.error().msg);
  if (action == "ping") return elib::StreamCommand({"ping", "-c", "4", dest});
  return elib::StreamCommand({"traceroute", dest});
}

}  // namespace

void Tools(const Site& site, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET" && req.method != "HEAD") return detail::SeeOther(res, "/tools");
  mstch::map data = PageData(site, req);
  data["MAC"] = netwk::GetMacAddr();
  data["RemoteActive"] = std::string("TBD");
  data["NetworkMonitor"] = mstch::map{{"Running", site.monitor_running && site.monitor_running()}};
  data["NetworkScanner"] = mstch::map{{"Running", site.scanner_running && site.scanner_running()}};
  renderTemplate(res, site, "tools.html", std::move(data));
}

void ToolsStream(const Site& site, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET") return;
  const std::string dest = req.get_param_value("dest");
  // Without a destination nothing runs, the switches included.
  if (dest.empty()) return;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
  const std::string action = req.get_param_value("action");
  const bool on = req.get_param_value("value") == "true";
  if (action == "ping" || action == "trace") return StreamQueue(req, res, Diagnostic(action, dest));
  if (action == "speed") return StreamQueue(req, res, elib::SpeedTestStream());
  if (action == "socks" && site.socks_switch) site.socks_switch(on);
  if (action == "monitor" && site.monitor_switch) site.monitor_switch(on);
  res.set_content("", "text/event-stream");
}

void Socks(const Site& site, const httplib::Request& req, httplib::Response& res) {
  if (req.method == "POST") {
    const std::string action = req.get_param_value("action");
    if (action == "socks-stop" || action == "socks-start") {
      std::puts(action == "socks-stop" ? "Stopping Socks" : "Starting Socks");
      std::fflush(stdout);
      if (site.socks_switch) site.socks_switch(action == "socks-start");
    }
    // The page's own actions come back to it.
    return detail::SeeOther(res, "/socks");
  }
  if (req.method != "GET" && req.method != "HEAD") return;
  renderTemplate(res, site, "socks.html", PageData(site, req));
}

}  // namespace kv::handlers
