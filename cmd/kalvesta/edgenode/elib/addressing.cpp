// How the host got its address, read from the kernel's address flags as
// `ip -j addr show` reports them: a DHCP client adds its lease with a
// lifetime, which the kernel marks "dynamic"; an address set by hand has
// none.
#include <nlohmann/json.hpp>

#include "elib/elib.h"
#include "logging/logging.h"
#include "util/util.h"

namespace kv::elib {

namespace {

using nlohmann::json;

// The member of an object, or null when it is missing or no object.
json Member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

}  // namespace

Addressing AddressingOf(std::string_view ip_json, std::string_view address) {
  const json links = json::parse(ip_json, nullptr, false);
  if (!links.is_array()) return Addressing::kUnknown;
  for (const json& link : links) {
    const json addresses = Member(link, "addr_info");
    if (!addresses.is_array()) continue;
    for (const json& info : addresses) {
      const json local = Member(info, "local");
      if (!local.is_string() || local.get<std::string>() != address) continue;
      return Member(info, "dynamic") == true ? Addressing::kDhcp : Addressing::kStatic;
    }
  }
  return Addressing::kUnknown;
}

Addressing HostAddressing(const std::string& address) {
  auto listed = util::Run({"ip", "-j", "-4", "addr", "show"});
  if (!listed) {
    logging::Debug("addressing of {}: {}", address, listed.error().msg);
    return Addressing::kUnknown;
  }
  return AddressingOf(listed->out, address);
}

}  // namespace kv::elib
