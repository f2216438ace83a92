// Helpers shared by the site's handlers; not part of the module's face.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <mstch/mstch.hpp>

#include "elib/elib.h"
#include "emodels/emodels.h"
#include "handlers/handlers.h"

namespace kv::handlers::detail {

// The host's name, empty when it cannot be read.
std::string HostName();
// The visitor's address as GetSenderIP tells it.
std::string SenderIP(const httpd::Request& req);
// The Auth record as the pages read it, its name also in title case
// ({{Auth.titlecase.Username}}).
mstch::map AuthView(const elib::Auth& auth);
// Every field of the form with all its values, in the order sent: a URL-
// encoded body's, else the query's.
std::map<std::string, std::vector<std::string>> FormFields(const httpd::Request& req);
// The host of a Host header ("edge.lan:88", "[fd00::1]:88") as a URL names
// it, without its port: "edge.lan", "[fd00::1]"; empty when malformed.
std::string UrlHost(std::string_view host_header);
// Answers 303 See Other to the target.
void SeeOther(httpd::Response& res, const std::string& target);

using PageHandler = void (*)(const Site&, const httpd::Request&, httpd::Response&);
// GET (and HEAD) shows the page, POST runs its action, other methods get an
// empty answer.
void GetOrPost(const Site& site, const httpd::Request& req, httpd::Response& res, PageHandler show,
               PageHandler act);

// The scanner switches of the pages; each logs the scanner's state after it.
void StartScanner(const Site& site, bool continuous);
void StopScanner(const Site& site);
// The pages' "scan" switch: "true" starts a repeating scan when none runs;
// anything else, the field's absence included, stops a running one.
void ScanSwitch(const Site& site, const httpd::Request& req);

// A service's switch on the pages: its state beside a button labelled with
// what the button does. ControlView gives the shared part _control.html
// ({{>control}}) its {{State}}, {{Running}}, {{Action}} (the value the form
// posts as "action") and {{Label}}.
struct Control {
  std::string_view on_state, off_state;
  std::string_view on_action, off_action;
  std::string_view on_label, off_label;
};
inline constexpr Control kScannerControl{"Scanning", "Idle", "scan-stop", "scan-once", "Stop Scanning", "Scan Now"};
inline constexpr Control kSocksControl{"Running", "Stopped", "socks-stop", "socks-start", "Stop SOCKS", "Start SOCKS"};
inline constexpr Control kMonitorControl{"Running", "Stopped", "monitor-stop", "monitor-start", "Stop Monitor",
                                         "Start Monitor"};
// The control by whether the service runs; an unset reader says it does not.
mstch::map ControlView(const Control& control, const std::function<bool()>& running);

// The edge configuration as the pages read it (no credentials).
mstch::map EdgeConfigView(const emodels::EdgeConfig& config);
mstch::map LocalNetView(const emodels::LocalNetSettings& local_net);

}  // namespace kv::handlers::detail
