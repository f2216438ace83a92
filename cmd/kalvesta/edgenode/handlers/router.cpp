// The router: clean-path redirects, the fixed route table with its guarded
// group, and the static assets at the site root.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "handlers/handlers.h"
#include "handlers/site_detail.h"
#include "logging/logging.h"
#include "util/util.h"

namespace kv::handlers {
namespace {

using PageHandler = void (*)(const Site&, const httpd::Request&, httpd::Response&);

struct Route {
  std::string_view pattern;  // "{ip}" stands for one path segment
  PageHandler handler;
  bool guarded;
};

// Matched in this order. The pages still to come are left out, so their
// paths fall through to the assets and answer 404.
constexpr Route kRoutes[] = {
    {"/", Index, false},
    {"/login", Login, false},
    {"/logout", Logout, false},
    {"/status", Status, true},
    {"/network", Network, true},
    {"/forward/{ip}", Forward, true},
    {"/network/config", NetworkConfig, true},
    {"/socks", Socks, true},
    {"/monitor/config", MonitorConfig, true},
    {"/tools", Tools, true},
    {"/tools/stream", ToolsStream, true},
    {"/config", Config, true},
};

bool Matches(std::string_view pattern, std::string_view path) {
  const std::vector<std::string_view> want = util::Split(pattern, '/');
  const std::vector<std::string_view> have = util::Split(path, '/');
  if (want.size() != have.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    const bool placeholder = want[i].starts_with('{') && want[i].ends_with('}');
    if (placeholder ? have[i].empty() : want[i] != have[i]) return false;
  }
  return true;
}

// The path as a Location header carries it: bytes outside the characters a
// path may hold are percent-encoded.
std::string EncodePath(std::string_view path) {
  constexpr std::string_view kSafe = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || kSafe.find(c) != std::string_view::npos)
      out += c;
    else
      out += fmt::format("%{:02X}", u);
  }
  return out;
}

std::string_view QueryOf(const httpd::Request& req) {
  const size_t q = req.target.find('?');
  return q == std::string::npos ? std::string_view() : std::string_view(req.target).substr(q);
}

void ServeAsset(const Site& site, const httpd::Request& req, httpd::Response& res) {
  const std::string_view rel = std::string_view(req.path).substr(1);
  const auto it = std::ranges::lower_bound(site.assets, rel, {}, &embedded::File::path);
  if (rel.empty() || it == site.assets.end() || it->path != rel) {
    res.status = 404;
    res.SetContent("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.SetHeader("Allow", "GET, HEAD");
    return;
  }
  res.SetContent(std::string(it->bytes), std::string(ContentType(rel)));
}

bool SafeMethod(const httpd::Request& req) { return req.method == "GET" || req.method == "HEAD"; }

void Refuse(httpd::Response& res, int status, std::string_view why) {
  res.status = status;
  res.SetContent(fmt::format("{} {}\n", status, why), "text/plain; charset=utf-8");
}

// The form token a request sends back: the field "csrf" of its URL-encoded
// body (never of the query, which travels in addresses).
std::string SentToken(const httpd::Request& req) {
  if (!req.Header("Content-Type").starts_with("application/x-www-form-urlencoded")) return {};
  httpd::ParamMap fields;
  httpd::ParseFields(req.body, fields);
  const auto it = fields.find(std::string_view("csrf"));
  return it == fields.end() ? std::string() : it->second;
}

// A request that changes state runs only with the form token of its session.
void CheckToken(const Site& site, const httpd::Handler& call, const httpd::Request& req, httpd::Response& res) {
  if (!SafeMethod(req) && !site.sessions->HasFormToken(req, SentToken(req))) {
    logging::Info("web: {} {} from {} refused: no valid form token", req.method, req.path, req.remote_addr);
    return Refuse(res, 403, "Forbidden: this form has expired or did not come from this site. Reload the page and try again.");
  }
  call(req, res);
}

void Dispatch(const Site& site, const std::vector<httpd::Handler>& handlers, const httpd::Request& req,
              httpd::Response& res) {
  // A foreign name that resolves to the node (DNS rebinding) reaches nothing.
  if (!HostAllowed(req.Header("Host"), site.site_names ? site.site_names() : SiteNames(site))) {
    logging::Debug("web: {} {} from {} refused: Host {:?} is not a name of this site", req.method, req.path,
                   req.remote_addr, req.Header("Host"));
    return Refuse(res, 421, "Misdirected Request: this site does not answer under that name.");
  }
  // What changes state comes from the site's own pages only.
  if (!SafeMethod(req) && !SameOrigin(req)) {
    logging::Info("web: {} {} from {} refused: Origin {:?}, Referer {:?}", req.method, req.path, req.remote_addr,
                  req.Header("Origin"), req.Header("Referer"));
    return Refuse(res, 403, "Forbidden: the request did not come from a page of this site.");
  }
  const std::string clean = CleanPath(req.path);
  if (clean != req.path) {
    res.Redirect(EncodePath(clean) + std::string(QueryOf(req)), SafeMethod(req) ? 301 : 308);
    return;
  }
  for (size_t i = 0; i < std::size(kRoutes); ++i) {
    if (Matches(kRoutes[i].pattern, req.path)) {
      handlers[i](req, res);
      return;
    }
  }
  ServeAsset(site, req, res);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  for (std::string_view segment : util::Split(path, '/')) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  for (std::string_view segment : kept) out += "/" + std::string(segment);
  if (out.empty()) return "/";
  // "/a/" names a folder: its trailing slash stays.
  if (path.ends_with('/')) out += '/';
  return out;
}

std::string_view ContentType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"}, {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},        {".map", "application/json"},
      {".svg", "image/svg+xml"},            {".png", "image/png"},
      {".gif", "image/gif"},                {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},             {".woff", "font/woff"},
      {".woff2", "font/woff2"},             {".ttf", "font/ttf"},
  };
  const size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    const std::string ext = util::ToLower(path.substr(dot));
    for (const auto& [suffix, type] : kTypes)
      if (suffix == ext) return type;
  }
  return "application/octet-stream";
}

httpd::Handler Router(const Site& site) {
  // Every route checks the form token of what changes state; the guarded
  // pages first go through the session guard (a visitor without a login is
  // sent to it, whatever the method).
  std::vector<httpd::Handler> handlers;
  for (const Route& route : kRoutes) {
    httpd::Handler call = [&site, h = route.handler](const httpd::Request& req, httpd::Response& res) {
      h(site, req, res);
    };
    call = [&site, call = std::move(call)](const httpd::Request& req, httpd::Response& res) {
      CheckToken(site, call, req, res);
    };
    // The guard is looked up per request: the site may be filled in after
    // the router is made.
    if (route.guarded)
      call = [&site, call = std::move(call)](const httpd::Request& req, httpd::Response& res) {
        site.sessions->Protect(call)(req, res);
      };
    handlers.push_back(std::move(call));
  }
  return [&site, handlers = std::move(handlers)](const httpd::Request& req, httpd::Response& res) {
    Dispatch(site, handlers, req, res);
    AddSecurityHeaders(res);
  };
}

void Index(const Site&, const httpd::Request&, httpd::Response& res) { detail::SeeOther(res, "/status"); }

}  // namespace kv::handlers
