// The edge node's web site: the router with its fixed route table, the
// login and logout, the pages, the static assets and the page renderer.
//
// Pages are Mustache templates (mstch), which HTML-escape every {{value}}.
// A page file holds named blocks between comment tags,
//   {{!block title}}Status{{!end}}  {{!block content}}...{{!end}}
// and app-layout.html draws them as partials ({{>title}}, {{>head}},
// {{>content}}, {{>scripts}}), so the whole page renders in one pass over
// one data map with escaping everywhere.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <mstch/mstch.hpp>

#include "elib/elib.h"
#include "emodels/emodels.h"
#include "handlers/embedded.h"
#include "httpd/httpd.h"
#include "models/models.h"
#include "netwk/netwk.h"
#include "screens/screens.h"
#include "util/util.h"

namespace kv::handlers {

// Checks a user of this node's account with the central service: true when
// it accepted the credentials, false when it refused them, an error when
// they could not be checked (the agent or the central server out of reach).
using LoginFunc = std::function<util::Result<bool>(const std::string& username, const std::string& password)>;

// What the site reads and whom it asks. ProductionSite() reaches the
// agent's own holders; tests give temporary ones.
struct Site {
  // The live sessions (the guard, logins, logouts and form tokens change them).
  elib::Sessions* sessions = nullptr;
  LoginFunc login;
  // Failed logins make the next ones wait; tests give their own.
  elib::LoginThrottle* login_throttle = &elib::GetLoginThrottle();
  std::function<models::Config()> node_config;
  std::function<emodels::EdgeConfig()> edge_config;
  // The holder of the shared edge configuration, for the settings page that
  // changes it under its lock and saves it.
  emodels::EdgeConfigManager* edge_settings = nullptr;
  // The hosts file whose 127.0.1.1 line a settings save rewrites.
  std::string hosts_file = "/etc/hosts";
  emodels::Store* store = nullptr;  // the device page writes through it
  std::function<bool()> scanner_running;
  // The services the pages switch on and off; tests leave unset what they
  // do not use (an unset switch does nothing, an unset reader says no).
  std::function<void(bool continuous)> scanner_start;
  std::function<void()> scanner_stop;
  std::function<std::vector<std::string>()> discover_networks;
  // How the host got its address (a DHCP lease or set by hand), for the
  // node settings page; tests give their own.
  std::function<elib::Addressing(const std::string& address)> addressing = elib::HostAddressing;
  // The host's interfaces, whose networks may be added for scanning besides
  // private and shared address space.
  std::function<util::Result<std::vector<netwk::HostInterface>>()> interfaces = netwk::ListInterfaces;
  // The names and addresses the site answers under, read at every request:
  // a request whose Host header names anything else is refused (a foreign
  // name that resolves to the node, DNS rebinding, reaches nothing). Unset:
  // SiteNames(*this). Tests give their own.
  std::function<std::vector<std::string>()> site_names;
  // The mesh as the command line's status screen gathers it (the agent's
  // state words, its peers and last sync); unset, the status page says the
  // mesh's state is not known.
  std::function<screens::ScreenInput()> mesh_status;
  std::function<void(bool on)> socks_switch;
  std::function<bool()> socks_running;
  std::function<void(bool on)> monitor_switch;
  std::function<bool()> monitor_running;
  // The internet monitor whose files the monitor page shows and whose plug
  // it reaches; tests give one on temporary files.
  elib::MonitorInst* monitor = nullptr;
  // The bounds on the tools page's runs; tests give their own.
  elib::ToolSlots* tool_slots = &elib::GetToolSlots();
  // Rebuilds the rules and relays of the active forwards after a device
  // page save; unset, a save only stores.
  std::function<void()> setup_forwards;
  // Why forwards of the last rebuild are not carried out, by ForwardKey.
  std::function<std::map<std::string, std::string>()> forward_problems;
  std::span<const embedded::File> assets;
  // Where development mode reads the templates from, below the working folder.
  std::string dev_template_dir = "edgenode/handlers/templates";
};

// The process's sessions and store, the agent's configuration holders, the
// scanner instance, the embedded assets, and AgentClient::LoginEdgeUIAnswer
// (over the agent's socket) for logins.
Site ProductionSite();

// The site's one handler: every method of every path goes through this
// router (site must outlive the server). In order: a request whose Host is
// not one of the site's names is refused 421 (HostAllowed); a request other
// than GET and HEAD that does not come from the site's own origin is refused
// 403 (SameOrigin); a path not in clean form is redirected to its cleaned
// form (301, 308 for methods other than GET and HEAD, query kept); then "/",
// "/login", "/logout"; then the pages behind the login (the guard first);
// any other path is a static asset or 404. A route's request other than GET
// and HEAD runs only when its URL-encoded body's field "csrf" is the form
// token of its session (else 403, nothing run). Every answer carries the
// headers of AddSecurityHeaders.
httpd::Handler Router(const Site& site);

// ---------------------------------------------------------------- where requests come from

// The names the site answers under when Site::site_names is unset: the
// host's name (and NAME.local), every address of the interfaces (through
// site.interfaces), "localhost", 127.0.0.1 and ::1, the node's mesh name
// (Wireguard.PrivateDNS) and the names of the installation setting
// KALVESTA_EDGE_SITE_NAMES (separated by blanks or commas).
std::vector<std::string> SiteNames(const Site& site);

// Whether the Host header ("name", "name:port", "10.0.0.2:88", "[fe80::1]:88")
// names one of the names, any port; letter case, a trailing dot of a name
// and the spelling of an IPv6 address do not matter. An empty or malformed
// header never does.
bool HostAllowed(std::string_view host_header, const std::vector<std::string>& names);

// Whether a request that changes state comes from a page of the site itself:
// its Origin header, or without one its Referer, has the scheme of the
// request (https over TLS) and the host and port of its Host header (default
// ports filled in). Neither header, "null" or anything else: no.
bool SameOrigin(const httpd::Request& req);

// The headers every answer of the site carries: no framing, no type
// sniffing, the address sent only to the site itself, and a content policy
// that lets the page load from the site only. PageSecurityPolicy is the
// policy of a rendered page, whose own inline scripts carry the nonce.
void AddSecurityHeaders(httpd::Response& res);
std::string PageSecurityPolicy(std::string_view script_nonce);

// The cleaned form of a request path: "." and ".." segments resolved,
// doubled slashes made one, a trailing slash kept; always starts with "/".
std::string CleanPath(std::string_view path);
// The Content-Type of a file by its extension; "application/octet-stream"
// for the unknown.
std::string_view ContentType(std::string_view path);

// ---------------------------------------------------------------- handlers

void Index(const Site& site, const httpd::Request& req, httpd::Response& res);
void Login(const Site& site, const httpd::Request& req, httpd::Response& res);
void Logout(const Site& site, const httpd::Request& req, httpd::Response& res);
void Status(const Site& site, const httpd::Request& req, httpd::Response& res);
void Network(const Site& site, const httpd::Request& req, httpd::Response& res);
// The tools page (GET; POST "action" socks-start, socks-stop, monitor-start
// or monitor-stop runs the switch, and every method other than GET and HEAD
// is sent back to the page), its stream of server-sent events (GET "dest",
// "action": ping, trace or speed; it changes nothing) and the SOCKS page
// (GET; POST socks-start / socks-stop).
void Tools(const Site& site, const httpd::Request& req, httpd::Response& res);
void ToolsStream(const Site& site, const httpd::Request& req, httpd::Response& res);
void Socks(const Site& site, const httpd::Request& req, httpd::Response& res);
// The internet monitor's settings page "/monitor/config".
void MonitorConfig(const Site& site, const httpd::Request& req, httpd::Response& res);
// The device page "/forward/{ip}"; an address that is not dotted IPv4 is 404.
void Forward(const Site& site, const httpd::Request& req, httpd::Response& res);
void NetworkConfig(const Site& site, const httpd::Request& req, httpd::Response& res);
void Config(const Site& site, const httpd::Request& req, httpd::Response& res);

// ---------------------------------------------------------------- templates

// app-layout.html and one page's blocks.
struct PageTemplate {
  std::string layout;
  std::map<std::string, std::string> blocks;  // "title", "content", ...
};

// Checks the layout and the page (tags closed, sections nested and closed
// in order, blocks well formed) and splits the page into its blocks, to
// which the shared parts are added ("_forwards.html" is {{>forwards}}).
util::Result<PageTemplate> ParsePage(std::string_view layout, std::string_view page,
                                     const std::map<std::string, std::string>& shared = {});

// The embedded page files (not app-layout.html nor the shared "_" parts),
// in name order.
std::vector<std::string> GetAllHTMLTemplates();
// Parses every embedded page once, at start: a page that does not parse is
// reported on standard output and left out. Gives the number stored.
size_t BuildTemplatesHTML();
// One page afresh from dir (development mode: edits show without a rebuild).
util::Result<PageTemplate> loadTemplateDevMode(const std::string& dir, const std::string& page);

// Renders the page with the data (to which it adds the build identity,
// "AdminSite", "Hostname", the function table, the session's form token
// "csrf" and the nonce "cspnonce" of the page's inline scripts, whose content
// policy it sets) inside the layout. A request without a live session is
// given one (its cookie goes with the answer), so that the login form has a
// token too. A page that cannot be had or rendered is answered 500
// "Internal Server Error".
void renderTemplate(const httpd::Request& req, httpd::Response& res, const Site& site, const std::string& page,
                    mstch::map data);

// ---------------------------------------------------------------- the function table

// Mustache has no calls with arguments: values that need a function are
// computed into the data beside the field under the function's name
// ({{timeago.Updated}}, {{#recent.Updated}}, {{abbrev25.Vendor}}), and the
// functions without arguments are lambdas of newFuncMap ({{year}}, {{cache}}).
mstch::map newFuncMap();

// Shortens a text longer than n characters to its first n - 3 and "...".
std::string Abbrev(int n, std::string_view text);
// Each word's first letter in upper case, the rest as it is.
std::string Title(std::string_view text);
// & ' < > " as &amp; &#39; &lt; &gt; &#34;
std::string SafeHTML(std::string_view text);
// A URL query component: blank as "+", other bytes but letters, digits and
// -_.~ as %XX.
std::string SafeURL(std::string_view text);
// Whether role occurs inside roles.
bool HasRole(std::string_view roles, std::string_view role);
int Year();
std::string Cache();  // the build number, for cache-busting asset links

// The functions of one time value: "timeago", "date" and "recent".
void AddTimeFuncs(mstch::map& view, const std::string& field, const util::Time& t);

}  // namespace kv::handlers
