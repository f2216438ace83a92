// The tunnel interface's life: which implementation serves it, creating and
// deleting it with `ip` (or the user-space program), its address and port,
// and the endpoint that peers on the same LAN should use.
#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "config/config.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "wireguard/control_codec.h"
#include "wireguard/wireguard.h"

namespace kv::wireguard {
namespace {

constexpr std::string_view kProbeInterface = "test";
constexpr std::string_view kTunnelMtu = "1420";

// A command's limit: `ip` answers at once, the user-space program within
// seconds; nothing may hang a tunnel start.
util::RunOptions CommandOptions() { return {.timeout = std::chrono::seconds(30)}; }

bool Succeeds(const std::vector<std::string>& argv) { return util::Run(argv, CommandOptions()).has_value(); }

struct Implementation {
  std::shared_mutex mu;
  std::string choice;
};

Implementation& TheImplementation() {
  static Implementation impl;
  return impl;
}

}  // namespace

void SetWgImplementation(std::string choice) {
  std::unique_lock lock(TheImplementation().mu);
  TheImplementation().choice = std::move(choice);
}

std::string WgImplementation() {
  std::shared_lock lock(TheImplementation().mu);
  return TheImplementation().choice;
}

std::string UserspaceProgram() {
  if (::access(std::string(kUserspaceProgram).c_str(), F_OK) != 0 &&
      ::access(std::string(kUserspacePackagedProgram).c_str(), F_OK) == 0)
    return std::string(kUserspacePackagedProgram);
  return std::string(kUserspaceProgram);
}

util::Result<std::string> GetWgImplementation() {
  const std::string probe(kProbeInterface);
  if (Succeeds({"ip", "link", "show", probe})) (void)Succeeds({"ip", "link", "del", "dev", probe});
  if (Succeeds({"ip", "link", "add", "dev", probe, "type", "wireguard"})) {
    (void)Succeeds({"ip", "link", "del", "dev", probe});
    return std::string(kKernelImplementation);
  }
  if (const std::string program = UserspaceProgram(); ::access(program.c_str(), F_OK) == 0 && Succeeds({program, probe})) {
    (void)Succeeds({"ip", "link", "del", "dev", probe});
    return std::string(kUserspaceImplementation);
  }
  return util::Fail("WireGuard is not installed");
}

std::string ChooseWgImplementation() {
  auto choice = GetWgImplementation();
  if (!choice) logging::Debug("Failed to determine WireGuard implementation: {}", choice.error().msg);
  SetWgImplementation(choice.value_or(""));
  return WgImplementation();
}

bool InterfaceShownAs(std::string_view ip_link_output, std::string_view name) {
  const auto pieces = util::Split(ip_link_output, ' ');
  if (pieces.size() < 2) return false;
  std::string second(pieces[1]);
  std::erase(second, ':');
  return second == name;
}

bool WgInterfaceAvailable(const std::string& name) {
  auto run = util::RunUnchecked({"ip", "-o", "link", "show", "dev", name}, CommandOptions());
  if (!run) return false;  // no `ip`: nothing can be shown
  return InterfaceShownAs(run->out + run->err, name);
}

void WgInterfaceUp(const std::string& name) {
  if (WgInterfaceAvailable(name)) {
    logging::Debug("Interface {} already exists", name);
  } else if (WgImplementation() == kUserspaceImplementation) {
    if (auto made = util::Run({UserspaceProgram(), name}, CommandOptions()); !made)
      logging::Debug("IPDeviceUp failed\n{}", made.error().msg);
    else
      logging::Debug("Interface {} added", name);
  } else {
    if (auto made = util::Run({"ip", "link", "add", "dev", name, "type", "wireguard"}, CommandOptions()); !made)
      fmt::print("IPDeviceUp failed\n {}\n", made.error().msg);
    else
      logging::Debug("Interface {} added", name);
  }
  if (auto up = util::Run({"ip", "link", "set", "mtu", std::string(kTunnelMtu), "up", "dev", name}, CommandOptions());
      !up)
    fmt::print("IPInterfaceUp failed\n {}\n", up.error().msg);
}

void WgInterfaceDown(const std::string& name) {
  if (!WgInterfaceAvailable(name)) {
    logging::Debug("Interface {} does not exists", name);
    return;
  }
  if (!Succeeds({"ip", "link", "delete", "dev", name})) logging::Debug("Interface {} was not available", name);
}

util::Status WGCheckAddress(const models::Config& cfg) {
  const std::string iface = config::WgInterface();
  std::string current;
  if (auto address = netwk::GetAddress(iface); address) current = *address;
  else logging::Debug("{}", address.error().msg);
  const std::string& wanted = cfg.Wireguard.SecureIP;
  if (current == wanted) return {};
  logging::Info("IP of {} changing to {}", iface, wanted);
  if (!current.empty() && current.find('/') == std::string::npos) netwk::DeleteAddress(iface, current + "/32");
  netwk::AddAddress(iface, wanted);
  return {};
}

util::Result<int> ListenPortNumber(std::string_view text) {
  const auto number = ParseNumber<int64_t>(text);
  if (!number) return 0;  // not a number: the kernel picks a free port
  if (*number < 0 || *number > 65535) return util::Fail(fmt::format("listen port {} out of range", text));
  return static_cast<int>(*number);
}

util::Status WGCheckPort(const models::Config& cfg) {
  auto port = ListenPortNumber(cfg.Wireguard.ListenPort);
  if (!port) return std::unexpected(port.error());
  auto client = Client::Open();
  if (!client) return std::unexpected(client.error());
  DeviceConfig change;
  change.listen_port = *port;
  auto done = client->ConfigureDevice(config::WgInterface(), change);
  client->Close();
  return done;
}

util::Result<std::string> GetLocalEndpoint(const std::string& name) {
  auto client = Client::Open();
  if (!client) return std::unexpected(client.error());
  auto device = client->Device(name);
  client->Close();
  if (!device) return std::unexpected(device.error());
  const std::string outbound = netwk::GetAddressOutbound();
  if (outbound.empty()) return std::string();
  return fmt::format("{}:{}", outbound, device->listen_port);
}

}  // namespace kv::wireguard
