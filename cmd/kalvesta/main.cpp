// Entry point of the agent program: command line and service in one.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "client/client.h"
#include "config/config.h"
#include "commands.h"
#include "common/common.h"
#include "daemon/daemon.h"
#include "models/models.h"
#include "relay/relay.h"
#include "rpcclient/rpcclient.h"
#include "util/util.h"
#ifdef KALVESTA_EDGE_BUILD
#include "edgenode/edgenode.h"
#endif

int main(int argc, char** argv) {
  // The installation's settings, as the service manager gives them to the
  // service: a command sees what the agent sees.
  kv::config::LoadSettingsFiles();
  const std::vector<std::string> args(argv, argv + argc);
  const bool serving = !kv::daemon::IsInteractive();
  const bool running = serving || (args.size() > 1 && kv::util::ToLower(args[1]) == "run");
  // A command reads the configuration, asks the agent and ends: its heap is
  // mapped at once (a few hundred peers fit in 2 MiB). The agent's is not.
  if (!running) kv::util::PrefaultHeap(2u << 20);
  kv::common::RegisterTypes();
#ifdef KALVESTA_EDGE_BUILD
  kv::daemon::SetEdgeNode(kv::edgenode::Services());
#endif
  static kv::rpcclient::RPCClient rpc;
  // Only the agent makes or mends the configuration file: a command that
  // finds it missing or broken uses the agent's copy, or goes on without
  // one ("not configured yet"); the words that set a node up make it
  // themselves.
  if (!running)
    kv::models::SetAgentConfigSource([]() -> std::optional<kv::models::Config> {
      auto copy = kv::client::AgentConfigCopy(rpc);
      return copy ? std::optional(std::move(*copy)) : std::nullopt;
    });
  // Every life of the program starts from the configuration as it is (the
  // agent's made when missing) and the status words.
  kv::models::GetConfigManager();
  kv::models::GetConfigManagerClient();
  kv::models::GetAppStateManager();
  // The relay operations edit this process's record and tell the agent.
  kv::relay::Init(kv::models::GetConfigManagerClient(), rpc);
  const int status = serving ? kv::cmd::RunService() : kv::cmd::RunCommand(args, std::cout, std::cerr);
  std::cout.flush();
  std::fflush(nullptr);
  // After the service the background tasks still hold the shared records;
  // ending here spares them a teardown under their feet.
  if (running) ::_exit(status);
  return status;
}
