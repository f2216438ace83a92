// A small libcurl client for tests that talk to the fakes: one request, one
// time limit, TLS checked against a given CA file. Proxies from the
// environment are never used, so loopback stays loopback. Link CURL::libcurl.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv::testing {

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD or POST
  std::string url;
  std::string body;                  // POST only
  std::vector<std::string> headers;  // "Name: value"
  std::string ca_file;               // empty: the system's trusted roots
  std::vector<std::string> resolve;  // "host:port:address", as CURLOPT_RESOLVE
  std::chrono::milliseconds timeout{5000};
};

struct HttpResult {
  CURLcode code = CURLE_OK;  // transport outcome; the rest is valid when CURLE_OK
  std::string error;         // libcurl's error text when not CURLE_OK
  long status = 0;
  std::string content_type;
  std::string body;
  std::vector<std::string> headers;  // the answer's header lines, "Name: value"
  // The value of the first header of that name (any letter case), or "".
  std::string Header(std::string_view name) const {
    for (const std::string& line : headers) {
      const auto colon = line.find(':');
      if (colon != name.size() || !std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        continue;
      }
      const auto start = line.find_first_not_of(' ', colon + 1);
      return start == std::string::npos ? std::string() : line.substr(start);
    }
    return {};
  }
};

inline HttpResult Fetch(const HttpRequest& request) {
  using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
  using List = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
  HttpResult result;
  Handle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return {CURLE_FAILED_INIT, "curl_easy_init failed"};
  CURL* h = curl.get();
  char error_text[CURL_ERROR_SIZE] = {};
  List headers(nullptr, &curl_slist_free_all);
  for (const auto& header : request.headers) headers.reset(curl_slist_append(headers.release(), header.c_str()));
  List resolve(nullptr, &curl_slist_free_all);
  for (const auto& entry : request.resolve) resolve.reset(curl_slist_append(resolve.release(), entry.c_str()));

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t count, void* sink) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) static_cast<std::vector<std::string>*>(sink)->push_back(std::move(line));
    return size * count;
  });
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &result.headers);

  result.code = curl_easy_perform(h);
  if (result.code != CURLE_OK) {
    result.error = error_text[0] != '\0' ? error_text : curl_easy_strerror(result.code);
    return result;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  const char* type = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
  if (type != nullptr) result.content_type = type;
  return result;
}

}  // namespace kv::testing
