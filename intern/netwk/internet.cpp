// Whether the internet answers: HEAD requests to a few well-known addresses,
// one second each, following redirects as a browser would.
#include "config/config.h"
#include "logging/logging.h"
#include "netwk/netwk.h"

namespace kv::netwk {
namespace {

constexpr std::chrono::milliseconds kProbeTime{1000};
constexpr int kMaxRedirects = 10;

bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The target of a Location header, which may be relative to the URL.
std::string Resolve(const std::string& url, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const size_t host_start = url.find("://");
  const size_t path_start = host_start == std::string::npos ? std::string::npos : url.find('/', host_start + 3);
  const std::string origin = url.substr(0, path_start);
  return origin + (location.starts_with('/') ? location : "/" + location);
}

// One probe with its redirects (within the probe's one second); true on a final 200.
bool AnswersOk(std::string url) {
  const auto deadline = std::chrono::steady_clock::now() + kProbeTime;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto answer = HTTPHead(url, left);
    if (!answer) {
      logging::Debug("IsInternetUp: {}", answer.error().msg);
      return false;
    }
    if (!IsRedirect(answer->status) || answer->location.empty()) return answer->status == 200;
    url = Resolve(url, answer->location);
  }
  return false;
}

}  // namespace

std::vector<std::string> InternetProbes() {
  const std::string setting = config::SettingOr("KALVESTA_INTERNET_PROBES", kDefaultInternetProbes);
  std::vector<std::string> urls;
  for (std::string_view piece : util::Split(setting, ','))
    if (auto url = util::TrimSpace(piece); !url.empty()) urls.push_back(std::move(url));
  return urls;
}

bool IsInternetUp() { return IsInternetUp(InternetProbes()); }

bool IsInternetUp(const std::vector<std::string>& probe_urls) {
  for (const std::string& url : probe_urls)
    if (AnswersOk(url)) return true;
  return false;
}

}  // namespace kv::netwk
