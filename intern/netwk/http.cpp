// Plain HTTP exchanges of the agent with one time limit for the whole
// exchange. HTTPS peers are checked against the system's trusted roots, or
// against the bundle of the KALVESTA_CA_FILE setting. The web library is the
// one the identity server uses already, so the agent loads no second HTTP
// stack with its many dependencies.
#include <httplib.h>

#include <fmt/format.h>

#include "config/config.h"
#include "netwk/netwk.h"

namespace kv::netwk {
namespace {

using Clock = std::chrono::steady_clock;

// Answers larger than this are cut off as an error: no answer of the central
// server or of a peer comes near it.
constexpr size_t kMaxBody = 64u << 20;

struct URLParts {
  std::string origin;  // "https://host:port"
  std::string path;    // "/path?query", at least "/"
};

util::Result<URLParts> SplitURL(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return util::Fail(fmt::format("parse \"{}\": missing scheme", url));
  const std::string scheme = util::ToLower(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https")
    return util::Fail(fmt::format("unsupported protocol scheme \"{}\"", scheme));
  const size_t path_start = url.find('/', scheme_end + 3);
  URLParts parts{url.substr(0, path_start), path_start == std::string::npos ? "/" : url.substr(path_start)};
  if (parts.origin.size() <= scheme_end + 3) return util::Fail(fmt::format("parse \"{}\": missing host", url));
  return parts;
}

std::unique_ptr<httplib::Client> NewClient(const URLParts& parts, std::chrono::milliseconds limit) {
  auto client = std::make_unique<httplib::Client>(parts.origin);
  if (!client->is_valid()) return nullptr;
  client->set_connection_timeout(limit);
  client->set_read_timeout(limit);
  client->set_write_timeout(limit);
  client->set_keep_alive(false);
  if (const std::string ca = CAFile(); !ca.empty()) client->set_ca_cert_path(ca);
  return client;
}

// Sends the request; the body is collected up to kMaxBody and only while
// the exchange is inside its limit.
util::Result<HTTPResponse> Exchange(httplib::Request request, const std::string& url,
                                    std::chrono::milliseconds limit) {
  auto parts = SplitURL(url);
  if (!parts) return std::unexpected(parts.error());
  auto client = NewClient(*parts, limit);
  if (!client) return util::Fail(fmt::format("{} \"{}\": invalid address", request.method, url));
  request.path = parts->path;
  const auto deadline = Clock::now() + limit;
  std::string body;
  bool too_long = false, too_late = false;
  request.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    too_late = Clock::now() > deadline;
    too_long = body.size() + n > kMaxBody;
    if (too_late || too_long) return false;
    body.append(data, n);
    return true;
  };
  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  const bool sent = client->send(request, response, error);
  const std::string method = request.method == "POST" ? "Post" : request.method == "GET" ? "Get" : "Head";
  if (too_long) return util::Fail(fmt::format("{} \"{}\": answer longer than {} bytes", method, url, kMaxBody));
  if (too_late || (sent && Clock::now() > deadline))
    return util::Fail(fmt::format("{} \"{}\": the exchange took longer than {} ms", method, url, limit.count()));
  if (!sent) return util::Fail(fmt::format("{} \"{}\": {}", method, url, httplib::to_string(error)));
  return HTTPResponse{response.status, std::move(body), response.get_header_value("Location")};
}

httplib::Headers HeadersOf(const std::vector<std::string>& lines) {
  httplib::Headers headers;
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    headers.emplace(line.substr(0, colon), util::TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  return headers;
}

}  // namespace

std::string CAFile() { return config::SettingOr("KALVESTA_CA_FILE", ""); }

util::Result<HTTPResponse> HTTPPost(const std::string& url, const std::string& body,
                                    const std::vector<std::string>& headers, std::chrono::milliseconds limit) {
  httplib::Request request;
  request.method = "POST";
  request.headers = HeadersOf(headers);
  request.body = body;
  return Exchange(std::move(request), url, limit);
}

util::Result<std::string> HTTPGetWithTimeout(const std::string& url, std::chrono::milliseconds limit) {
  httplib::Request request;
  request.method = "GET";
  auto answer = Exchange(std::move(request), url, limit);
  if (!answer) return util::Fail("executing request: " + answer.error().msg);
  if (answer->status != 200) return util::Fail(fmt::format("non-200 status code: {}", answer->status));
  return std::move(answer->body);
}

util::Result<HTTPResponse> HTTPHead(const std::string& url, std::chrono::milliseconds limit) {
  httplib::Request request;
  request.method = "HEAD";
  return Exchange(std::move(request), url, limit);
}

}  // namespace kv::netwk
