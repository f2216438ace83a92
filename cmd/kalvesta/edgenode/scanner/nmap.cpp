// The nmap driver: command line, run and XML report.
#include <unistd.h>

#include <charconv>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <ranges>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "logging/logging.h"
#include "netwk/netwk.h"
#include "scanner/scanner.h"

namespace kv::scanner {
namespace {

constexpr int kHighestSlowPort = 10000 - 1;

// A port number of the report, or nothing when the text is not one.
std::optional<int> ParsePortId(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

// Appends the open ports of one <host> element, in the report's order.
util::Status CollectOpenPorts(const pugi::xml_node& host, std::vector<int>& open_ports) {
  for (const pugi::xml_node port : host.child("ports").children("port")) {
    if (std::string_view(port.child("state").attribute("state").as_string()) != "open") continue;
    const std::string_view id = port.attribute("portid").as_string();
    const auto number = ParsePortId(id);
    if (!number) return util::Fail(fmt::format("nmap report: bad port number \"{}\"", id));
    open_ports.push_back(*number);
  }
  return {};
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> dirs;
  for (const auto part : std::views::split(path, ':')) dirs.emplace_back(part.begin(), part.end());
  return dirs;
}

// One line per warning, blank lines dropped.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Whether an executable nmap is on PATH; used only to explain a failed start.
bool NmapOnPath() {
  const char* path = std::getenv("PATH");
  for (const std::string& dir : SplitPath(path ? path : "")) {
    if (::access((dir + "/nmap").c_str(), X_OK) == 0) return true;
  }
  return false;
}

void PrintLine(std::string_view prefix, std::string_view text) {
  std::fputs(fmt::format("{}{}\n", prefix, text).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string PortList(std::string_view speed) {
  if (speed == "fast") return std::string(kFastPorts);
  return fmt::format("{}-{}", 1, kHighestSlowPort);
}

util::Result<std::vector<std::string>> NmapCommand(std::string_view address, std::string_view speed) {
  if (!netwk::IsDottedIPv4(address)) return util::Fail(fmt::format("not an IPv4 address: \"{}\"", address));
  // -n: the worker looks the name up itself; nmap's own reverse lookup only
  // cost time (about 13 s a host where no name server answers).
  return std::vector<std::string>{"nmap", "-n", "-p", PortList(speed), "-T4", "-Pn", "-oX", "-", std::string(address)};
}

util::Result<PortScan> ParseNmapReport(std::string_view xml) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    return util::Fail(fmt::format("nmap report: {} at offset {}", parsed.description(), parsed.offset));
  }
  const pugi::xml_node run = doc.child("nmaprun");
  if (!run) return util::Fail("nmap report: no nmaprun element");
  PortScan scan;
  for (const pugi::xml_node host : run.children("host")) {
    // A host without an address cannot be the one asked about.
    if (!host.child("address")) continue;
    if (auto collected = CollectOpenPorts(host, scan.open_ports); !collected) return std::unexpected(collected.error());
    scan.found = true;
  }
  return scan;
}

util::Result<NmapRun> RunNmap(std::string_view address, std::string_view speed, std::chrono::milliseconds time_limit) {
  auto argv = NmapCommand(address, speed);
  if (!argv) return std::unexpected(argv.error());
  auto output = util::Run(*argv, {.timeout = time_limit});
  if (!output && !NmapOnPath()) return util::Fail("nmap is not installed (no nmap program on PATH)");
  if (!output) return util::Fail(fmt::format("nmap could not scan {}: {}", address, output.error().msg));
  auto scan = ParseNmapReport(output->out);
  if (!scan) return std::unexpected(scan.error());
  return NmapRun{.scan = std::move(*scan), .warnings = SplitLines(output->err)};
}

PortScan ScanPortsNmap(int worker, std::string_view address, std::string_view speed) {
  auto run = RunNmap(address, speed);
  if (!run) {
    PrintLine("Scanner run returned: ", run.error().msg);
    return {};
  }
  for (const std::string& warning : run->warnings) PrintLine("Scanner warning:", warning);
  if (!run->scan.found) logging::Debug("Scanned host {} returned no addresses or ports (worker {})", address, worker);
  return std::move(run->scan);
}

}  // namespace kv::scanner
