// The agent's HTTP exchanges, one time limit for the whole exchange each.
// http:// goes through our own small client (plain_http.cpp); https:// through
// the TLS module, loaded on the first HTTPS request only, so a process that
// never speaks HTTPS never loads OpenSSL. HTTPS peers are checked against the
// system's trusted roots, or also against the bundle of the KALVESTA_CA_FILE
// setting.
#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/config.h"
#include "netwk/detail.h"
#include "netwk/netwk.h"

namespace kv::netwk {
namespace {

// The scheme, authority and path of an absolute URL, into the request.
util::Status SplitURL(const std::string& url, exchange::Request& request) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return util::Fail(fmt::format("parse \"{}\": missing scheme", url));
  const std::string scheme = util::ToLower(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https")
    return util::Fail(fmt::format("unsupported protocol scheme \"{}\"", scheme));
  const size_t host_start = scheme_end + 3;
  const size_t path_start = url.find_first_of("/?#", host_start);
  request.authority = url.substr(host_start, path_start - host_start);
  request.path = path_start == std::string::npos ? "/" : url.substr(path_start);
  if (request.path.starts_with('?')) request.path.insert(0, "/");
  if (const size_t hash = request.path.find('#'); hash != std::string::npos) request.path.resize(hash);
  if (request.path.empty()) request.path = "/";

  std::string_view authority = request.authority;
  std::string_view port_text;
  if (authority.starts_with('[')) {  // [v6 address]:port
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return util::Fail(fmt::format("parse \"{}\": missing ']' in host", url));
    request.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return util::Fail(fmt::format("parse \"{}\": invalid host", url));
      port_text = authority.substr(close + 2);
    }
  } else {
    const size_t colon = authority.find(':');
    request.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (request.host.empty()) return util::Fail(fmt::format("parse \"{}\": missing host", url));
  request.port = scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    int port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port <= 0 || port > 65535)
      return util::Fail(fmt::format("parse \"{}\": invalid port \"{}\"", url, port_text));
    request.port = port;
  }
  request.url = url;
  return {};
}

bool IsBlankOrControl(unsigned char c) { return c <= ' ' || c == 0x7f; }

bool IsHTTPS(const std::string& url) { return util::ToLower(url.substr(0, url.find("://"))) == "https"; }

// ---------------------------------------------------------------- the TLS module

// Where the build put the module (a compile definition of the build).
constexpr const char* kTLSModuleBuilt = KV_NETWK_TLS_MODULE;

struct TLSModule {
  exchange::TLSEntryPoint entry = nullptr;
  std::string error;  // why it could not be loaded
};

std::string TLSModuleName() { return std::filesystem::path(kTLSModuleBuilt).filename().string(); }

// Next to the running program first (a copy with its module), then in the
// installed tree's lib/kalvesta (/usr/bin/kalvesta: /usr/lib/kalvesta), then
// where this tree's build put it.
std::vector<std::string> TLSModuleCandidates() {
  std::vector<std::string> paths;
  if (const std::string self = util::SelfExecutable(); !self.empty()) {
    const std::filesystem::path dir = std::filesystem::path(self).parent_path();
    paths.push_back((dir / TLSModuleName()).string());
    paths.push_back((dir.parent_path() / "lib" / "kalvesta" / TLSModuleName()).string());
  }
  paths.emplace_back(kTLSModuleBuilt);
  return paths;
}

const TLSModule& LoadTLSModule() {
  static TLSModule module;
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<std::string> failures;
    for (const std::string& path : TLSModuleCandidates()) {
      void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        const char* why = ::dlerror();
        failures.push_back(std::filesystem::exists(path) && why != nullptr ? why : "not found at " + path);
        continue;
      }
      module.entry = reinterpret_cast<exchange::TLSEntryPoint>(::dlsym(handle, exchange::kTLSEntryPoint));
      if (module.entry != nullptr) return;  // stays loaded for the life of the process
      failures.push_back(fmt::format("{}: no entry point {}", path, exchange::kTLSEntryPoint));
      ::dlclose(handle);
    }
    module.error = fmt::format("HTTPS support unavailable: cannot load {}", TLSModuleName());
    module.error += fmt::format(" ({})", fmt::join(failures, "; "));
  });
  return module;
}

util::Result<HTTPResponse> TLSExchange(exchange::Request& request) {
  const TLSModule& module = LoadTLSModule();
  if (module.entry == nullptr)
    return util::Fail(fmt::format("{} \"{}\": {}", exchange::MethodWord(request.method), request.url, module.error));
  request.ca_file = CAFile();
  exchange::Outcome outcome;
  module.entry(request, outcome);
  if (!outcome.ok) return util::Fail(std::move(outcome.error));
  return HTTPResponse{outcome.status, std::move(outcome.body), std::move(outcome.location)};
}

// ---------------------------------------------------------------- one exchange

util::Result<HTTPResponse> Exchange(exchange::Request request, const std::string& url) {
  if (auto split = SplitURL(url, request); !split) return std::unexpected(split.error());
  return IsHTTPS(url) ? TLSExchange(request) : detail::PlainExchange(request);
}

std::vector<std::pair<std::string, std::string>> HeadersOf(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    headers.emplace_back(line.substr(0, colon), util::TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  return headers;
}

}  // namespace

util::Result<std::string> ParseServerURL(std::string_view text) {
  std::string url(text);
  while (url.ends_with('/')) url.pop_back();
  if (std::ranges::any_of(url, IsBlankOrControl))
    return util::Fail(fmt::format("parse \"{}\": blank or control character", url));
  exchange::Request request;
  if (auto split = SplitURL(url, request); !split) return std::unexpected(split.error());
  if (url.find_first_of("?#") != std::string::npos)
    return util::Fail(fmt::format("parse \"{}\": a query or fragment", url));
  return url;
}

std::string CAFile() { return config::SettingOr("KALVESTA_CA_FILE", ""); }

util::Result<HTTPResponse> HTTPPost(const std::string& url, const std::string& body,
                                    const std::vector<std::string>& headers, std::chrono::milliseconds limit) {
  return Exchange({.method = "POST", .headers = HeadersOf(headers), .body = body, .limit = limit}, url);
}

util::Result<std::string> HTTPGetWithTimeout(const std::string& url, std::chrono::milliseconds limit) {
  auto answer = Exchange({.method = "GET", .limit = limit}, url);
  if (!answer) return util::Fail("executing request: " + answer.error().msg);
  if (answer->status != 200) return util::Fail(fmt::format("non-200 status code: {}", answer->status));
  return std::move(answer->body);
}

util::Result<HTTPResponse> HTTPHead(const std::string& url, std::chrono::milliseconds limit) {
  return Exchange({.method = "HEAD", .limit = limit}, url);
}

}  // namespace kv::netwk
