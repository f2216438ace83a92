// The router: clean-path redirects, the fixed route table with its guarded
// group, and the static assets at the site root.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "handlers/handlers.h"
#include "handlers/site_detail.h"
#include "util/util.h"

namespace kv::handlers {
namespace {

using PageHandler = void (*)(const Site&, const httplib::Request&, httplib::Response&);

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

std::string_view QueryOf(const httplib::Request& req) {
  const size_t q = req.target.find('?');
  return q == std::string::npos ? std::string_view() : std::string_view(req.target).substr(q);
}

void ServeAsset(const Site& site, const httplib::Request& req, httplib::Response& res) {
  const std::string_view rel = std::string_view(req.path).substr(1);
  const auto it = std::ranges::lower_bound(site.assets, rel, {}, &embedded::File::path);
  if (rel.empty() || it == site.assets.end() || it->path != rel) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    return;
  }
  res.set_content(std::string(it->bytes), std::string(ContentType(rel)));
}

void Dispatch(const Site& site, const std::vector<httplib::Server::Handler>& handlers, const httplib::Request& req,
              httplib::Response& res) {
  const std::string clean = CleanPath(req.path);
  if (clean != req.path) {
    const bool safe_method = req.method == "GET" || req.method == "HEAD";
    res.set_redirect(EncodePath(clean) + std::string(QueryOf(req)), safe_method ? 301 : 308);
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

void MountRoutes(httplib::Server& server, const Site& site) {
  // The guarded pages go through the session guard, the others straight in.
  std::vector<httplib::Server::Handler> handlers;
  for (const Route& route : kRoutes) {
    httplib::Server::Handler call = [&site, h = route.handler](const httplib::Request& req, httplib::Response& res) {
      h(site, req, res);
    };
    handlers.push_back(route.guarded ? site.sessions->Protect(std::move(call)) : std::move(call));
  }
  auto router = [&site, handlers = std::move(handlers)](const httplib::Request& req, httplib::Response& res) {
    Dispatch(site, handlers, req, res);
  };
  server.Get(".*", router);
  server.Post(".*", router);
  server.Put(".*", router);
  server.Patch(".*", router);
  server.Delete(".*", router);
  server.Options(".*", router);
}

void Index(const Site&, const httplib::Request&, httplib::Response& res) { detail::SeeOther(res, "/status"); }

}  // namespace kv::handlers
