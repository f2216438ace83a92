// The job list of one pass. Every address it holds comes either from a
// stored network's host range or from a camera answer inside one of the
// host's own networks that is also inside a stored network, so a scan never
// reaches beyond the networks the store lists.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include <curl/curl.h>
#include <fmt/format.h>

#include "logging/logging.h"
#include "netwk/netwk.h"
#include "scanner/scanner.h"

namespace kv::scanner {
namespace {

constexpr std::string_view kSpeed = "fast";

void PrintLine(std::string_view prefix, std::string_view text) {
  std::fputs(fmt::format("{} {}\n", prefix, text).c_str(), stdout);
  std::fflush(stdout);
}

// Collects jobs in order, each address once.
class JobList {
 public:
  void Add(const std::string& address, const std::string& network) {
    if (queued_.insert(address).second) jobs_.push_back({address, network, std::string(kSpeed)});
  }
  bool Has(const std::string& address) const { return queued_.contains(address); }
  std::vector<Job> Take() { return std::move(jobs_); }

 private:
  std::set<std::string> queued_;
  std::vector<Job> jobs_;
};

// The camera's address and network, or nothing (printed) when it is not one
// the scanner may visit.
std::optional<std::pair<std::string, std::string>> CameraTarget(const onvif::Device& camera,
                                                                 const CIDRFinder& find_cidr) {
  auto host = CameraHost(camera.XAddr);
  if (!host) {
    PrintLine("Error parsing URL:", host.error().msg);
    return std::nullopt;
  }
  if (host->starts_with("169.254")) return std::nullopt;
  auto network = find_cidr(*host);
  if (!network) {
    PrintLine("Error:", network.error().msg);
    return std::nullopt;
  }
  return std::pair{*host, *network};
}

// Whether the IPv4 address lies inside one of the networks ("a.b.c.d/n").
bool InAnyNetwork(const std::string& address, const std::vector<std::string>& networks) {
  const uint32_t ip = netwk::IPtoInt(address);
  return std::ranges::any_of(networks, [&](const std::string& cidr) {
    auto net = netwk::ParseCIDRtoIPNet(cidr);
    if (!net || net->ip.size() != 4) return false;
    const uint32_t mask = net->prefix_len == 0 ? 0 : ~uint32_t{0} << (32 - net->prefix_len);
    const uint32_t base = uint32_t{net->ip[0]} << 24 | uint32_t{net->ip[1]} << 16 | uint32_t{net->ip[2]} << 8 | net->ip[3];
    return (ip & mask) == base;
  });
}

// A camera on an attached network that the store does not list (the
// administrator removed it) is left alone like the rest of that network.
void AddCameras(JobList& jobs, const std::vector<onvif::Device>& cameras, const std::vector<std::string>& networks,
                const CIDRFinder& find_cidr) {
  for (const onvif::Device& camera : cameras) {
    auto target = CameraTarget(camera, find_cidr);
    if (!target || jobs.Has(target->first)) continue;
    if (!InAnyNetwork(target->first, networks)) {
      logging::Debug("Scanner skips camera {}: outside the networks it scans", target->first);
      continue;
    }
    logging::Debug("Adding onvif IP to scan: {} {}", target->first, target->second);
    jobs.Add(target->first, target->second);
  }
}

// Refuses networks the scanner will not sweep before their host list is
// made (a /8 would be sixteen million texts).
bool IsScannableNetwork(const std::string& cidr) {
  const util::Status size = CheckScanSize(cidr);
  if (!size) logging::Error("Scanner skips a network: {}", size.error().msg);
  return size.has_value();
}

}  // namespace

util::Status CheckScanSize(std::string_view cidr) {
  auto net = netwk::ParseCIDRtoIPNet(cidr);
  if (!net || net->ip.size() != 4) return util::Fail(fmt::format("network {:?} refused: it is not an IPv4 network", cidr));
  if (net->prefix_len < kWidestScannedPrefix)
    return util::Fail(fmt::format("network {} refused: the scanner takes networks of /{} or narrower, and this one "
                                  "holds {} addresses",
                                  cidr, kWidestScannedPrefix, uint64_t{1} << (32 - net->prefix_len)));
  return {};
}

util::Result<std::string> CameraHost(const std::string& xaddr) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return util::Fail("out of memory");
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, xaddr.c_str(), 0); rc != CURLUE_OK) {
    return util::Fail(fmt::format("parse \"{}\": {}", xaddr, curl_url_strerror(rc)));
  }
  char* host = nullptr;
  if (const CURLUcode rc = curl_url_get(url.get(), CURLUPART_HOST, &host, 0); rc != CURLUE_OK) {
    return util::Fail(fmt::format("parse \"{}\": {}", xaddr, curl_url_strerror(rc)));
  }
  std::string text(host);
  curl_free(host);
  return text;
}

std::vector<Job> BuildJobs(const std::vector<onvif::Device>& cameras, const std::vector<std::string>& networks,
                           const CIDRFinder& find_cidr) {
  JobList jobs;
  AddCameras(jobs, cameras, networks, find_cidr);
  for (const std::string& network : networks) {
    if (!IsScannableNetwork(network)) continue;
    for (const std::string& address : netwk::IPsFromCIDR(network)) jobs.Add(address, network);
  }
  return jobs.Take();
}

}  // namespace kv::scanner
