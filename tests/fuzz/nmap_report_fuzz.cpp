// The scanner's reading of nmap's XML report: a LAN host shapes what nmap
// reports about it, so the report is outside input.
//
// Input: the report's bytes.
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "scanner/scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv;
  static const bool ready = [] {
    fuzz::QuietLogs();
    return true;
  }();
  (void)ready;
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto report = scanner::ParseNmapReport(xml);
  if (!report) {
    fuzz::Check(!report.error().msg.empty(), "a refused report says why");
    return 0;
  }
  for (int port : report->open_ports) fuzz::Check(port >= 1 && port <= 65535, "open ports are real port numbers");
  fuzz::Check(report->found || report->open_ports.empty(), "ports come only from a host that was found");
  return 0;
}
