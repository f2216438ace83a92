// The edge node's library: the TCP and UDP relays of proxied forwards, and
// the tables that put words on devices and ports.
#pragma once

#include <cstdint>
#include <string>

#include "util/util.h"

namespace kv::elib {

// ---------------------------------------------------------------- relays (proxy.cpp)

// ---------------------------------------------------------------- device identification (identify.cpp)

}  // namespace kv::elib
