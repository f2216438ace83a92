// Name server and web sender: small facts read from files and requests.
#include <fstream>
#include <sstream>

#include "logging/logging.h"
#include "netwk/detail.h"
#include "netwk/netwk.h"

namespace kv::netwk {

std::string ParseDNS(std::string_view resolv_conf) {
  for (std::string_view line : detail::Lines(resolv_conf)) {
    if (line.find("nameserver") == std::string_view::npos) continue;
    const auto pieces = detail::SplitBlank(line);
    return pieces.size() >= 2 ? std::string(pieces[1]) : "";
  }
  return "";
}

std::string GetDNSFrom(const std::string& resolv_conf_path) {
  std::ifstream in(resolv_conf_path, std::ios::binary);
  if (!in) {
    logging::Error("GetDNS: cannot read {}", resolv_conf_path);
    return "";
  }
  std::ostringstream text;
  text << in.rdbuf();
  return ParseDNS(text.str());
}

std::string GetDNS() { return GetDNSFrom("/etc/resolv.conf"); }

std::string GetSenderIP(const SenderRequest& request) {
  std::string forwarded;
  for (const auto& [name, value] : request.headers) {
    if (util::ToLower(name) == "x-forwarded-for") {
      forwarded = value;
      break;
    }
  }
  logging::Debug("SenderIP: {} {}", request.remote_addr, forwarded);
  const std::string& from = forwarded.empty() ? request.remote_addr : forwarded;
  return from.substr(0, from.find(':'));
}

}  // namespace kv::netwk
