// Whether the internet answers: HEAD requests to a few well-known addresses,
// one second each, through one libcurl handle.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "config/config.h"
#include "logging/logging.h"
#include "netwk/netwk.h"

namespace kv::netwk {
namespace {

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One HEAD request with redirects followed; true on a final status 200.
bool AnswersOk(CURL* curl, const std::string& url) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    logging::Debug("IsInternetUp: {}: {}", url, curl_easy_strerror(rc));
    return false;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status == 200;
}

}  // namespace

std::vector<std::string> InternetProbes() {
  const std::string setting = config::SettingOr("KALVESTA_INTERNET_PROBES", kDefaultInternetProbes);
  std::vector<std::string> urls;
  size_t start = 0;
  while (start <= setting.size()) {
    size_t end = setting.find(',', start);
    if (end == std::string::npos) end = setting.size();
    if (auto url = util::TrimSpace(std::string_view(setting).substr(start, end - start)); !url.empty()) {
      urls.push_back(std::move(url));
    }
    start = end + 1;
  }
  return urls;
}

bool IsInternetUp() { return IsInternetUp(InternetProbes()); }

bool IsInternetUp(const std::vector<std::string>& probe_urls) {
  InitCurlOnce();
  Handle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return false;
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 1000L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // Like a browser, never send loopback through a proxy from the environment.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  for (const std::string& url : probe_urls) {
    if (AnswersOk(curl.get(), url)) return true;
  }
  return false;
}

}  // namespace kv::netwk
