// The network scanner of the edge node. This part drives nmap: the port
// list for a scan speed, the command line for one host, and the parsed XML
// report with the host's open TCP ports.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/util.h"

namespace kv::scanner {

// The ports a "fast" scan probes: remote shells, web servers, and the
// usual camera, recorder and media ports.
inline constexpr std::string_view kFastPorts = "22,23,28,80,443,8443,554,8554,8000,8080,8899,8200,6036,7681,9008";

// A whole nmap run may take this long before it is killed.
inline constexpr std::chrono::minutes kNmapTimeLimit{30};

// The nmap port list for a speed word: the fast list for "fast", every
// port from 1 to 9999 for anything else.
std::string PortList(std::string_view speed);

// nmap's argument vector for one host: the speed word's ports, timing
// template 4, no host discovery (hosts that ignore ping are scanned too),
// and the XML report on standard output. Refuses any address that is not
// dotted IPv4, so LAN-supplied text can never become an option.
util::Result<std::vector<std::string>> NmapCommand(std::string_view address, std::string_view speed);

struct PortScan {
  std::vector<int> open_ports;  // in the report's order
  bool found = false;           // the report held the host with an address
};

// Reads an nmap XML report: the numbers of the open ports of every host
// that has at least one address. A report that is not well-formed XML, is
// not an nmap report, or carries an impossible port number is an error.
util::Result<PortScan> ParseNmapReport(std::string_view xml);

struct NmapRun {
  PortScan scan;
  std::vector<std::string> warnings;  // nmap's standard error, one per line
};

// Runs nmap on one host and parses its report. A refused address, a missing
// nmap, a failed or overlong run, and a broken report are errors.
util::Result<NmapRun> RunNmap(std::string_view address, std::string_view speed,
                              std::chrono::milliseconds time_limit = kNmapTimeLimit);

// The host worker's port scan: RunNmap with the failures and warnings
// printed to standard output and an empty, not-found answer on failure.
PortScan ScanPortsNmap(int worker, std::string_view address, std::string_view speed);

}  // namespace kv::scanner
