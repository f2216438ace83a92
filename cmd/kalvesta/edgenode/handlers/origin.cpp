// Where a request comes from: the names the site answers under (the Host
// check against DNS rebinding), the same-origin check of the requests that
// change state, and the headers every answer carries.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "handlers/handlers.h"
#include "handlers/site_detail.h"
#include "util/util.h"

namespace kv::handlers {
namespace {

// A host and port as a Host header or a URL's authority gives them.
struct Authority {
  std::string host;  // lower case, no brackets, no trailing dot
  int port = 0;
};

// The comparable form of a host: IP addresses in their canonical spelling
// ("::1" and "0:0::1" alike), names in lower case without a trailing dot.
std::string CanonicalHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string text = util::ToLower(host);
  std::array<unsigned char, 16> bytes{};
  char out[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1 && inet_ntop(AF_INET6, bytes.data(), out, sizeof out))
    return out;
  if (text.ends_with('.')) text.pop_back();
  return text;
}

// "name", "name:88", "10.0.0.2:88", "[fd00::1]:88"; the port defaults to
// default_port. Nothing for a malformed text (a bare IPv6 address, a port
// that is not a number, user information, an empty host).
std::optional<Authority> ParseAuthority(std::string_view text, int default_port) {
  std::string_view host = text, port;
  bool has_port = false;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
      has_port = true;
    }
  } else if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    if (text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    has_port = true;
  }
  if (host.empty() || host.find_first_of("@/\\?# \t") != std::string_view::npos) return std::nullopt;
  if (host.starts_with('[')) {
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), bytes.data()) != 1)
      return std::nullopt;
  }
  Authority parsed{CanonicalHost(host), default_port};
  if (parsed.host.empty()) return std::nullopt;
  if (has_port) {
    if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return std::nullopt;
    parsed.port = std::stoi(std::string(port));
    if (parsed.port == 0 || parsed.port > 65535) return std::nullopt;
  }
  return parsed;
}

int DefaultPort(bool secure) { return secure ? 443 : 80; }

// The origin a page address (Origin or Referer) names: the scheme's default
// port filled in; nothing for an address of another scheme or malformed.
std::optional<Authority> OriginOf(std::string_view address, bool secure) {
  const std::string_view scheme = secure ? "https://" : "http://";
  if (address.size() < scheme.size() || util::ToLower(address.substr(0, scheme.size())) != scheme)
    return std::nullopt;
  std::string_view rest = address.substr(scheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return ParseAuthority(rest, DefaultPort(secure));
}

std::string AddressText(const std::vector<uint8_t>& ip) {
  char out[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4 && inet_ntop(AF_INET, ip.data(), out, sizeof out)) return out;
  if (ip.size() == 16 && inet_ntop(AF_INET6, ip.data(), out, sizeof out)) return out;
  return {};
}

constexpr std::string_view kPolicyCommon =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

}  // namespace

std::vector<std::string> SiteNames(const Site& site) {
  std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
  if (const std::string host = detail::HostName(); !host.empty()) {
    names.push_back(host);
    names.push_back(host + ".local");
  }
  if (site.interfaces) {
    if (auto interfaces = site.interfaces()) {
      for (const netwk::HostInterface& interface : *interfaces)
        for (const netwk::InterfaceAddress& address : interface.addresses)
          if (std::string text = AddressText(address.ip); !text.empty()) names.push_back(std::move(text));
    }
  }
  if (site.node_config) {
    if (std::string mesh_name = site.node_config().Wireguard.PrivateDNS; !mesh_name.empty())
      names.push_back(std::move(mesh_name));
  }
  const std::string extra = config::SettingOr("KALVESTA_EDGE_SITE_NAMES", "");
  for (std::string_view field : util::SplitFields(extra))
    for (std::string_view name : util::Split(field, ','))
      if (!name.empty()) names.emplace_back(name);
  return names;
}

bool HostAllowed(std::string_view host_header, const std::vector<std::string>& names) {
  const std::optional<Authority> host = ParseAuthority(util::TrimSpace(host_header), 0);
  if (!host) return false;
  return std::ranges::any_of(names, [&](const std::string& name) { return CanonicalHost(name) == host->host; });
}

namespace detail {

std::string UrlHost(std::string_view host_header) {
  const std::optional<Authority> host = ParseAuthority(util::TrimSpace(host_header), 0);
  if (!host) return {};
  return host->host.find(':') == std::string::npos ? host->host : "[" + host->host + "]";
}

}  // namespace detail

bool SameOrigin(const httpd::Request& req) {
  std::string source = util::TrimSpace(req.Header("Origin"));
  if (source.empty()) source = util::TrimSpace(req.Header("Referer"));
  if (source.empty()) return false;
  const std::optional<Authority> from = OriginOf(source, req.secure);
  const std::optional<Authority> to = ParseAuthority(util::TrimSpace(req.Header("Host")), DefaultPort(req.secure));
  return from && to && from->host == to->host && from->port == to->port;
}

std::string PageSecurityPolicy(std::string_view script_nonce) {
  return fmt::format("{}; script-src 'self' 'nonce-{}'", kPolicyCommon, script_nonce);
}

void AddSecurityHeaders(httpd::Response& res) {
  res.SetHeader("X-Frame-Options", "DENY");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("Referrer-Policy", "same-origin");
  if (res.Header("Content-Security-Policy").empty())
    res.SetHeader("Content-Security-Policy", fmt::format("{}; script-src 'self'", kPolicyCommon));
}

}  // namespace kv::handlers
