// Runs one relay operation as a process of its own, so the namespace tests
// run it inside a test node (its own network and mount namespaces) and the
// machine's tables, routes and forwarding are never touched:
//   relay_driver setup-nat | teardown | configured | enable | disable |
//                status | routes | cleanup | setup-relay on|off |
//                resolve NAME | add NODE DEST...
// The configuration is the node's /etc/kalvesta/config.json. Calls to the
// agent are printed as "sent METHOD" lines (relays one per line after it)
// and answered with success. The relay host switches print their steps and
// end with "error: ..." and status 1 when they fail. Debug logging goes to
// standard error.
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "logging/logging.h"
#include "models/models.h"
#include "relay/recording_channel.h"
#include "relay/relay.h"

namespace {

using namespace kv;

class PrintingChannel : public testing::RecordingChannel {
 public:
  util::Result<common::ValueMap> ElevateCall(const std::string& method, const common::ValueMap& args,
                                             const std::string& socket) override {
    fmt::print("sent {}\n", method);
    if (auto it = args.find("Relays"); it != args.end()) {
      for (const models::Relay& r : std::get<std::vector<models::Relay>>(it->second))
        fmt::print("  {}|{}|{}|{}\n", r.Node, r.Dest, r.Subnet, r.Active);
    }
    if (auto it = args.find("Relay"); it != args.end()) fmt::print("  {}\n", std::get<bool>(it->second));
    return RecordingChannel::ElevateCall(method, args, socket);
  }
};

int Status(const util::Status& status) {
  if (status) return 0;
  fmt::print("error: {}\n", status.error().msg);
  return 1;
}

// Each step's line, then the failure's.
int Report(const relay::HostChange& change) {
  for (const std::string& line : change.done) fmt::print("{}\n", line);
  return Status(change.status);
}

int Run(const std::vector<std::string>& args, models::ConfigManager& manager) {
  const std::string& command = args[0];
  if (command == "setup-nat") return Status(relay::SetupNatMasqForward());
  if (command == "teardown") return Status(relay::TeardownNatForward());
  if (command == "configured") {
    fmt::print("{}\n", relay::IsNatMasqConfigured());
    return 0;
  }
  if (command == "enable") return Report(relay::RelayEnableLinux());
  if (command == "disable") return Report(relay::RelayDisableLinux());
  if (command == "setup-relay" && args.size() == 2) return Report(relay::SetupRelay(args[1] == "on"));
  if (command == "status") relay::ShowRelayStatus();
  else if (command == "routes") relay::UpdateRelayRoutes(manager.GetConfigCopyClient());
  else if (command == "cleanup") {
    for (const std::string& route : relay::UpdateRoutingTable()) fmt::print("removed {}\n", route);
  }
  else if (command == "add" && args.size() >= 2) relay::AddRelay(args[1], {args.begin() + 2, args.end()});
  else if (command == "resolve" && args.size() == 2) {
    auto subnets = relay::NameToSubnets32(args[1]);
    if (!subnets) return Status(std::unexpected(subnets.error()));
    for (const std::string& s : *subnets) fmt::print("{}\n", s);
  } else {
    fmt::print(stderr, "unknown command {}\n", command);
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: relay_driver COMMAND [ARG...]\n");
    return 2;
  }
  models::ConfigManager manager(config::ConfigFile());
  // After loading, so only the operation's own lines are logged.
  logging::SetLevel(logging::Level::Debug);
  PrintingChannel channel;
  relay::Init(manager, channel, std::cout);
  const int rc = Run({argv + 1, argv + argc}, manager);
  std::cout.flush();
  return rc;
}
