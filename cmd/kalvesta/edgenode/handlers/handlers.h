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

#include <httplib.h>
#include <mstch/mstch.hpp>

#include "elib/elib.h"
#include "emodels/emodels.h"
#include "handlers/embedded.h"
#include "models/models.h"
#include "util/util.h"

namespace kv::handlers {

// Checks a user of this node's account; true when the central service
// accepted the credentials.
using LoginFunc = std::function<util::Result<bool>(const std::string& username, const std::string& password)>;

// What the site reads and whom it asks. ProductionSite() reaches the
// agent's own holders; tests give temporary ones.
struct Site {
  const elib::Sessions* sessions = nullptr;
  LoginFunc login;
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
  std::function<void(bool on)> socks_switch;
  std::function<bool()> socks_running;
  std::function<void(bool on)> monitor_switch;
  std::function<bool()> monitor_running;
  // The internet monitor whose files the monitor page shows and whose plug
  // it reaches; tests give one on temporary files.
  elib::MonitorInst* monitor = nullptr;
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
// scanner instance, the embedded assets, and AgentClient::LoginEdgeUI (over
// the agent's socket) for logins.
Site ProductionSite();

// Mounts the site on the server: every method of every path goes through
// one router (site must outlive the server). In order: a path not in clean
// form is redirected to its cleaned form (301, 308 for methods other than
// GET and HEAD, query kept); then "/", "/login", "/logout"; then the pages
// behind the login; any other path is a static asset or 404.
void MountRoutes(httplib::Server& server, const Site& site);

// The cleaned form of a request path: "." and ".." segments resolved,
// doubled slashes made one, a trailing slash kept; always starts with "/".
std::string CleanPath(std::string_view path);
// The Content-Type of a file by its extension; "application/octet-stream"
// for the unknown.
std::string_view ContentType(std::string_view path);

// ---------------------------------------------------------------- handlers

void Index(const Site& site, const httplib::Request& req, httplib::Response& res);
void Login(const Site& site, const httplib::Request& req, httplib::Response& res);
void Logout(const Site& site, const httplib::Request& req, httplib::Response& res);
void Status(const Site& site, const httplib::Request& req, httplib::Response& res);
void Network(const Site& site, const httplib::Request& req, httplib::Response& res);
// The tools page (GET; other methods are sent back to it), its stream of
// server-sent events (GET "dest", "action", "value": ping, trace, speed,
// socks, monitor) and the SOCKS page (GET; POST socks-start / socks-stop).
void Tools(const Site& site, const httplib::Request& req, httplib::Response& res);
void ToolsStream(const Site& site, const httplib::Request& req, httplib::Response& res);
void Socks(const Site& site, const httplib::Request& req, httplib::Response& res);
// The internet monitor's settings page "/monitor/config".
void MonitorConfig(const Site& site, const httplib::Request& req, httplib::Response& res);
// The device page "/forward/{ip}"; an address that is not dotted IPv4 is 404.
void Forward(const Site& site, const httplib::Request& req, httplib::Response& res);
void NetworkConfig(const Site& site, const httplib::Request& req, httplib::Response& res);
void Config(const Site& site, const httplib::Request& req, httplib::Response& res);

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
// "AdminSite", "Hostname" and the function table) inside the layout. A page
// that cannot be had or rendered is answered 500 "Internal Server Error".
void renderTemplate(httplib::Response& res, const Site& site, const std::string& page, mstch::map data);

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
