// The pages' actions: login, logout, tunnel and auto-start, relays.
#include "backend/app.h"
#include "common/common.h"
#include "logging/logging.h"
#include "relay/relay.h"

namespace kv::app {

nlohmann::json App::GoLogin(const models::Credentials& credentials) {
  const std::string user = util::ToLower(credentials.Username);
  auto answer = agent_.LoginAgentAnswer(user, credentials.Password);
  nlohmann::json reply = {{"Authenticated", answer && answer->authenticated}, {"Error", ""}};
  std::lock_guard lock(snapshot_mu_);
  if (!answer) {
    logging::Debug("connection failed... {}", answer.error().msg);
    // A user outside the group kalvesta is told so, not sent to retry.
    reply["Error"] = answer.error().msg == "permission denied" ? "permission denied" : "agent unavailable";
    snapshot_.authenticated = false;
    snapshot_.auth_token.clear();
  } else if (answer->authenticated) {
    logging::Debug("{} is authenticated...", user);
    snapshot_.authenticated = true;
  } else {
    // Refused by the central server, or confirmed by nothing.
    logging::Debug("login failed...");
    reply["Error"] = "login failed";
    snapshot_.auth_token.clear();
  }
  return reply;
}

std::string App::GoAction(const std::string& action) {
  logging::Debug("handling: {}", action);
  if (action == "logout") {
    (void)agent_.Logout();
  } else if (action == "tunnelstart" || action == "tunnelstop") {
    const std::string command = action == "tunnelstart" ? "start" : "stop";
    logging::Debug("Sending Tunnel: {}", command);
    (void)rpc_.ElevateCallAgent("Daemon.TunnelControl", {{"Command", command}});
  } else if (action == "autostarton" || action == "autostartoff") {
    const bool on = action == "autostarton";
    logging::Debug("Sending AutoStart: {}", on ? "on" : "off");
    auto done = rpc_.ElevateCallAgent("Daemon.TunnelAutoStart", {{"Value", on}});
    if (!done) logging::Debug("Error: could not set autostart {}", done.error().msg);
  } else {
    logging::Debug("Settings: unknown action: {}", action);
  }
  return action;
}

bool App::GoLogout() {
  (void)agent_.Logout();
  return false;
}

void App::UpdateRelays(const RelayFormData& form) {
  logging::Debug("Updating relays: {}", form.RelayHost);
  std::vector<std::string> names;
  for (std::string_view piece : util::Split(form.RelayDestNames, ',')) names.emplace_back(piece);
  relay::AddRelay("none", {});
  relay::AddRelay(form.RelayHost, names);
  (void)agent_.RunAgentSync();
}

void App::RelayHostEnable(bool on, const std::string& host) {
  relay::RelayHostEnableClient(on, host);
  (void)agent_.RunAgentSync();
}

}  // namespace kv::app
