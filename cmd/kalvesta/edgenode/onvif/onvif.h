// ONVIF camera discovery on the site's LAN: one WS-Discovery Probe sent to
// the multicast group, the ProbeMatches answers collected for a fixed wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/util.h"

namespace kv::onvif {

// One camera that answered the probe.
struct Device {
  std::string ID;     // its endpoint reference address, e.g. urn:uuid:...
  std::string Name;   // from its onvif://www.onvif.org/name/ scope, decoded; may be empty
  std::string XAddr;  // the first of its service addresses; may be empty
  bool operator==(const Device&) const = default;
};

struct ProbeOptions {
  std::string group = "239.255.255.250";
  uint16_t port = 3702;
  std::chrono::milliseconds wait{3000};
  // IPv4 address of the interface the probe leaves by (IP_MULTICAST_IF);
  // empty lets the routing table choose.
  std::string interface_address;
};

// Answers are read from the network; a datagram larger than this is dropped.
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// Probes with the default group, port and the 3-second wait. Fails with the
// socket's error, or "no devices discovered" when no camera answered.
util::Result<std::vector<Device>> DiscoverOnvifDevices();
util::Result<std::vector<Device>> DiscoverOnvifDevices(const ProbeOptions& options);

// The SOAP 1.2 Probe envelope for NetworkVideoTransmitter devices.
std::string BuildProbe(std::string_view message_id);

// The devices of one ProbeMatches answer that relates to message_id; empty
// for an answer to another probe, malformed or oversized XML.
std::vector<Device> ParseProbeMatches(std::string_view xml, std::string_view message_id);

// Percent-decodes a URL path segment; a broken escape is kept as written.
std::string DecodePercent(std::string_view text);

}  // namespace kv::onvif
