// Drives the tunnel operations of the agent from the command line, so the
// namespace tests run them as a separate process inside a test node:
//   tunnel_driver start | stop | state | routes | implementation |
//                 available NAME | local-endpoint | update | replace-all
// "update" is the sync's programming of the device; "replace-all" sends the
// same wanted state as one request that replaces every peer, for comparison.
// The implementation is probed first, as the service does when it starts.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "config/config.h"
#include "logging/logging.h"
#include "models/models.h"
#include "wireguard/wireguard.h"

namespace {

using namespace kv;

util::Status ReplaceAll(const models::Config& cfg) {
  auto wanted = wireguard::BuildDeviceConfig(cfg, wireguard::GetWgPeersCache(), util::Time::Now(),
                                             wireguard::ResolveUDPAddr);
  if (!wanted) return std::unexpected(wanted.error());
  auto client = wireguard::Client::Open();
  if (!client) return std::unexpected(client.error());
  return client->ConfigureDevice(config::WgInterface(), *wanted);
}

int Run(const std::string& command, const std::string& arg) {
  if (command == "implementation") {
    auto choice = wireguard::GetWgImplementation();
    fmt::print("{}\n", choice ? *choice : choice.error().msg);
    return choice ? 0 : 1;
  }
  if (command == "available") {
    fmt::print("{}\n", wireguard::WgInterfaceAvailable(arg) ? "yes" : "no");
    return 0;
  }
  if (command == "state") {
    fmt::print("{}\n", util::RunningWords[wireguard::GetTunnelState()]);
    return 0;
  }
  if (command == "routes") {
    wireguard::WGRoutesUpdate(models::GetConfigManager().GetConfigCopy());
    return 0;
  }
  if (command == "local-endpoint") {
    auto endpoint = wireguard::GetLocalEndpoint(config::WgInterface());
    fmt::print("{}\n", endpoint ? *endpoint : endpoint.error().msg);
    return endpoint ? 0 : 1;
  }
  if (command == "update" || command == "replace-all") {
    const models::Config cfg = models::GetConfigManager().GetConfigCopy();
    util::Status done = command == "update" ? wireguard::WGConfigUpdate(cfg) : ReplaceAll(cfg);
    fmt::print("{}\n", done ? "ok" : done.error().msg);
    return done ? 0 : 1;
  }
  if (command == "start" || command == "stop") {
    logging::Debug("WireGuard is running in {} mode", wireguard::ChooseWgImplementation());
    if (command == "start") (void)wireguard::WireguardTunnelStart();
    else (void)wireguard::WireguardTunnelStop();
    fmt::print("tunnel {}\n", models::GetAppStateManager().GetTunnel());
    return 0;
  }
  fmt::print(stderr, "unknown command {}\n", command);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: tunnel_driver COMMAND [ARG]\n");
    return 2;
  }
  logging::SetLevel(logging::Level::Debug);
  return Run(argv[1], argc > 2 ? argv[2] : "");
}
