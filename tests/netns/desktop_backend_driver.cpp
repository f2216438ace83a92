// The desktop backend inside a test node, against the node's real agent;
// prints what it saw as one JSON line:
//   desktop_backend_driver poll           one poll: events sent, the snapshot
//   desktop_backend_driver login USER PW  the login page's call
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/app.h"
#include "common/common.h"
#include "config/config.h"
#include "models/models.h"
#include "relay/relay.h"
#include "rpcclient/rpcclient.h"

int main(int argc, char** argv) {
  using namespace kv;
  using nlohmann::json;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  common::RegisterTypes();
  static rpcclient::RPCClient rpc;
  models::SetAgentConfigSource([]() -> std::optional<models::Config> {
    auto copy = client::AgentConfigCopy(rpc);
    return copy ? std::optional<models::Config>(std::move(*copy)) : std::nullopt;
  });
  models::ConfigManager& config = models::GetConfigManagerClient();
  relay::Init(config, rpc);
  app::App app(rpc, config);
  std::mutex mu;
  std::vector<std::string> events;
  app.SetEventSink([&](const std::string& event, const json&) {
    std::lock_guard lock(mu);
    events.push_back(event);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the start's quiet time

  json out;
  if (args[0] == "poll") {
    app.PullAgentState();
    const models::AgentState state = app.GetAgentState();
    out["events"] = events;
    out["authenticated"] = state.Authenticated;
    out["tunnel"] = state.AppState.Tunnel;
    out["username"] = state.Config.Username;
    out["private_key"] = state.Config.Wireguard.PrivateKey;
    for (const auto& peer : state.Peers) out["peers"].push_back(peer.Name);
  } else if (args[0] == "login" && args.size() == 3) {
    out = app.GoLogin({args[1], args[2]});
    out["config_authenticated"] = json::parse(app.Config())["Authenticated"];
  } else {
    return 2;
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
