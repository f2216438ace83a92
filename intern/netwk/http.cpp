// Plain HTTP exchanges of the agent with one time limit for the whole
// exchange, through libcurl. HTTPS peers are checked against the system's
// trusted roots, or against the bundle of the KALVESTA_CA_FILE setting.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "config/config.h"
#include "netwk/netwk.h"

namespace kv::netwk {
namespace {

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Answers larger than this are cut off as an error: no answer of the central
// server or of a peer comes near it.
constexpr size_t kMaxBody = 64u << 20;

struct Sink {
  std::string body;
  bool too_long = false;
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->body.size() + n > kMaxBody) {
    sink->too_long = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Handle NewHandle(const std::string& url, std::chrono::milliseconds limit, Sink& sink, char* error_text) {
  InitOnce();
  Handle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return curl;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  if (const std::string ca = CAFile(); !ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  return curl;
}

util::Result<HTTPResponse> Perform(CURL* h, const std::string& method, const std::string& url, Sink& sink,
                                   const char* error_text) {
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && !sink.too_long) {
    const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return util::Fail(fmt::format("{} \"{}\": {}", method, url, detail));
  }
  if (sink.too_long) return util::Fail(fmt::format("{} \"{}\": answer longer than {} bytes", method, url, kMaxBody));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return HTTPResponse{static_cast<int>(status), std::move(sink.body)};
}

}  // namespace

std::string CAFile() { return config::SettingOr("KALVESTA_CA_FILE", ""); }

util::Result<HTTPResponse> HTTPPost(const std::string& url, const std::string& body,
                                    const std::vector<std::string>& headers, std::chrono::milliseconds limit) {
  Sink sink;
  char error_text[CURL_ERROR_SIZE] = {};
  Handle curl = NewHandle(url, limit, sink, error_text);
  if (!curl) return util::Fail("cannot create an HTTP handle");
  HeaderList list(nullptr, &curl_slist_free_all);
  for (const std::string& header : headers) {
    curl_slist* grown = curl_slist_append(list.get(), header.c_str());
    if (!grown) return util::Fail("cannot build the request headers");
    list.release();
    list.reset(grown);
  }
  // No "Expect: 100-continue" pause, and no agent name unless the caller sets one.
  curl_slist* grown = curl_slist_append(list.get(), "Expect:");
  if (grown) {
    list.release();
    list.reset(grown);
  }
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  return Perform(curl.get(), "Post", url, sink, error_text);
}

util::Result<std::string> HTTPGetWithTimeout(const std::string& url, std::chrono::milliseconds limit) {
  Sink sink;
  char error_text[CURL_ERROR_SIZE] = {};
  Handle curl = NewHandle(url, limit, sink, error_text);
  if (!curl) return util::Fail("creating request: cannot create an HTTP handle");
  auto answer = Perform(curl.get(), "Get", url, sink, error_text);
  if (!answer) return util::Fail("executing request: " + answer.error().msg);
  if (answer->status != 200) return util::Fail(fmt::format("non-200 status code: {}", answer->status));
  return std::move(answer->body);
}

}  // namespace kv::netwk
