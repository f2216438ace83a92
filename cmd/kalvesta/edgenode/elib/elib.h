// The edge node's library: the TCP and UDP relays of proxied forwards, and
// the tables that put words on devices and ports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/util.h"

namespace kv::elib {

// ---------------------------------------------------------------- relays (proxy.cpp)

// ---------------------------------------------------------------- device identification (identify.cpp)

// The hardware address of an IPv4 address: from the host's neighbour table
// (re-read from the kernel when the address is not in the copy held), else
// from the host's own interface whose first address it is. Lower-case byte
// pairs joined by ":"; empty when unknown. An entry the kernel is still
// resolving reads 00:00:00:00:00:00.
std::string LookupMAC(const std::string& ip);

// The organisation registered for the hardware address's maker prefix
// (IEEE MA-L), or "Unknown Vendor". Only colon-separated addresses of 17
// characters are recognised; letter case does not matter.
std::string LookupVendor(std::string_view mac);

// The service word of a well-known TCP port ("https" for 443 and 8443), or
// nothing; callers write "unknown" then.
std::optional<std::string_view> PortName(int port);

}  // namespace kv::elib
