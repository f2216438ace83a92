// Everything learned or changed by running `ip` and sysctl, and the parsers
// of their output (pure, so they are tested on captured text).
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "logging/logging.h"
#include "netwk/detail.h"
#include "netwk/netwk.h"

namespace kv::netwk {
namespace {

using detail::Combined;
using detail::Fields;
using detail::Lines;
using detail::SplitBlank;

// No `ip` call should hang the agent; they answer in milliseconds.
constexpr std::chrono::seconds kCommandLimit{10};

util::RunOptions Opts() { return util::RunOptions{.timeout = kCommandLimit}; }

// Standard output of a successful command, or the command's error.
util::Result<std::string> StdoutOf(const std::vector<std::string>& argv) {
  auto run = util::Run(argv, Opts());
  if (!run) return std::unexpected(run.error());
  return std::move(run->out);
}

// Standard output and error together, whatever the exit status, with the
// exit-status error when there is one.
struct CombinedRun {
  std::string text;
  std::optional<util::Error> error;
};
CombinedRun CombinedOf(const std::vector<std::string>& argv) {
  auto run = util::RunUnchecked(argv, Opts());
  if (!run) return {"", run.error()};
  std::string text = Combined(*run);
  auto checked = util::Check(argv, std::move(*run));
  return {std::move(text), checked ? std::nullopt : std::optional(checked.error())};
}

std::string TypeOf(std::string_view name, const std::vector<std::string_view>& f) {
  if (name == "lo") return "loopback";
  if (f.size() >= 7 && f[4] == "scope" && f[5] == "global" && f[6] == "secondary") return "alias";
  if (name.starts_with("wg") || name.starts_with("kwg")) return "wireguard";
  return "primary";
}

}  // namespace

// ---------------------------------------------------------------- parsers

std::vector<IPInterface> ParseIPAddrShow(std::string_view output) {
  std::vector<IPInterface> list;
  for (std::string_view raw : Lines(output)) {
    if (raw.empty()) continue;
    std::string line(raw);
    std::erase(line, '\\');
    const auto f = Fields(line);
    if (f.size() < 4) continue;
    IPInterface rec;
    rec.Name = f[1];
    rec.CIDR = rec.Network = f[3];
    const size_t slash = f[3].find('/');
    rec.IP = f[3].substr(0, slash);
    rec.Prefix = slash == std::string_view::npos ? "" : f[3].substr(slash + 1);
    rec.Type = TypeOf(rec.Name, f);
    list.push_back(std::move(rec));
  }
  return list;
}

util::Result<std::string> ParseDefaultInterfaceName(std::string_view output) {
  const auto words = Fields(output);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] != "dev") continue;
    if (words[i + 1].empty()) return util::Fail("interface name is empty");
    return std::string(words[i + 1]);
  }
  return util::Fail("interface name not found in command output");
}

std::string ParseRouteShowDefaultInterface(std::string_view output) {
  const auto lines = Lines(output);
  if (lines.empty()) return "";
  const auto pieces = SplitBlank(lines.front());
  if (pieces.size() >= 5 && pieces[0] == "default" && pieces[3] == "dev") return std::string(pieces[4]);
  return "";
}

std::string ParseDefaultGateway(std::string_view output) {
  const auto pieces = SplitBlank(output);
  return pieces.size() >= 3 ? std::string(pieces[2]) : "";
}

bool RouteListHas(std::string_view output, std::string_view destination) {
  // `ip route` prints a host route as the bare address.
  std::string_view host = destination;
  if (host.ends_with("/32")) host.remove_suffix(3);
  for (std::string_view line : Lines(output)) {
    const auto words = Fields(line);
    if (!words.empty() && !destination.empty() && (words.front() == destination || words.front() == host))
      return true;
  }
  return false;
}

bool ParseForwarding(std::string_view output) {
  const auto pieces = SplitBlank(util::TrimSpace(output));
  return pieces.back() == "1";  // SplitBlank never gives an empty list
}

// ---------------------------------------------------------------- addresses

std::vector<IPInterface> IPAddrShow(const std::string& iface) {
  std::vector<std::string> argv{"ip", "-4", "-o", "addr", "show"};
  if (!iface.empty()) argv.insert(argv.end(), {"dev", iface});
  const auto run = CombinedOf(argv);
  if (run.error) {
    logging::Debug("IPAddrShow: {}", run.error->msg);
    return {};
  }
  return ParseIPAddrShow(run.text);
}

void AddAddress(const std::string& iface, const std::string& address) {
  if (util::Run({"ip", "-4", "addr", "add", "dev", iface, address}, Opts())) {
    logging::Debug("IP address {} added", address);
  } else {
    logging::Debug("IP address {} already available", address);
  }
}

void DeleteAddress(const std::string& iface, const std::string& address) {
  const auto run = CombinedOf({"ip", "-4", "addr", "del", "dev", iface, address});
  if (run.error) fmt::print("IPAddressDelete failed\n {}\n", run.error->msg);
  if (!run.text.empty()) fmt::print("{} {}\n", run.text, run.text.size());
}

Forwarding ForwardingSet(bool on) {
  const auto run = CombinedOf({"/usr/sbin/sysctl", "-w", on ? "net.ipv4.ip_forward=1" : "net.ipv4.ip_forward=0"});
  return Forwarding{.on = ParseForwarding(run.text), .error = run.error};
}

// ---------------------------------------------------------------- default route

bool IsDefaultRoute() {
  auto out = StdoutOf({"ip", "route", "show", "0.0.0.0/0"});
  return out && out->find("default") != std::string::npos;
}

bool WaitForNetworkWith(int attempts, const std::function<bool()>& network_up, const std::function<void()>& pause) {
  logging::Debug("Waiting for network");
  for (int i = 0; i <= attempts; ++i) {
    if (network_up()) {
      logging::Debug("Network is running");
      return true;
    }
    logging::Debug("Waiting for network to start");
    pause();
  }
  logging::Debug("Network failed to start");
  return false;
}

bool WaitForNetwork(int attempts) {
  return WaitForNetworkWith(attempts, IsDefaultRoute, [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
}

util::Result<std::string> GetDefaultInterfaceName() {
  auto out = StdoutOf({"ip", "r", "show", "0.0.0.0/0"});
  if (!out) return util::Wrap("failed to run command: ", out.error());
  return ParseDefaultInterfaceName(*out);
}

std::string IPRouteShowDefaultInterface() {
  const auto run = CombinedOf({"ip", "-4", "route", "show", "0.0.0.0/0"});
  if (run.error) logging::Debug("GetDefaultInterface: {}", run.error->msg);
  return ParseRouteShowDefaultInterface(run.text);
}

std::string GetDefaultGateway() {
  const auto run = CombinedOf({"ip", "route", "show", "default"});
  if (run.error) logging::Error("GetDefaultGateway: {}", run.error->msg);
  if (run.text.size() > 1) logging::Debug("GetDefaultGateway: {}", run.text);
  return ParseDefaultGateway(run.text);
}

// ---------------------------------------------------------------- routes on an interface

util::Result<std::string> IPRouteList(const std::string& iface) { return StdoutOf({"ip", "route", "list", "dev", iface}); }

bool IPRouteExists(const std::string& iface, const std::string& destination) {
  auto out = IPRouteList(iface);
  return out && RouteListHas(*out, destination);
}

void IPRouteAdd(const std::string& iface, const std::string& destination) {
  (void)util::Run({"ip", "route", "add", destination, "dev", iface}, Opts());
}

void IPRouteDelete(const std::string& iface, const std::string& destination) {
  if (util::Run({"ip", "route", "delete", destination, "dev", iface}, Opts())) {
    logging::Debug("Route deleted for {}", destination);
  }
}

}  // namespace kv::netwk
