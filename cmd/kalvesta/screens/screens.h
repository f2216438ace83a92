// The command line's screens: WireGuard tables of the live interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "models/models.h"
#include "util/util.h"
#include "wireguard/wireguard.h"

namespace kv::screens {

// Byte count with a binary unit letter: "1023B", "1.5K", "1.0M".
std::string CountIEC(int64_t n);
// Whole seconds as hours, minutes and seconds with leading zero units left
// out: "45s", "1m5s", "2h0m3s", "0s".
std::string FormatSeconds(int64_t seconds);
// Time since the last handshake rounded to seconds, or "-" when never.
std::string HandshakeAge(const util::Time& last, const util::Time& now);
// First IPv4 address of the named interface without its prefix; empty when
// the interface is missing or has none.
util::Result<std::string> GetIfIP(const std::string& name);

enum class WgLayout { Table, WideTable, Blocks };

// Everything a WireGuard screen shows, gathered before rendering.
struct WgScreenInput {
  std::vector<wireguard::Device> devices;
  models::Config config;
  util::Time now;
  std::function<std::string(const std::string&)> interface_address;  // GetIfIP, empty on failure
};

std::string RenderWG(const WgScreenInput& in, std::string_view search, WgLayout layout);

// The commands "wg"/"wgw", "wgf" and "wg1": read the devices and print the
// screen; return the exit status (1 when the devices cannot be read).
int StatusWG(std::string_view search);
int StatusWGF(std::string_view search);
int StatusWG1(std::string_view search);

}  // namespace kv::screens
