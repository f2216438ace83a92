// The pages' actions: login, logout, tunnel and auto-start, relays.
#include <algorithm>

#include "backend/app.h"
#include "common/common.h"
#include "logging/logging.h"
#include "relay/relay.h"

namespace kv::app {
namespace {

// The relay form's "Disabled".
constexpr std::string_view kNoRelayHost = "none";

// An agent call whose reply carries nothing the pages need.
util::Status CallAgent(sharedinterface::ClientInterface& rpc, const std::string& method,
                       const common::ValueMap& args) {
  auto done = rpc.ElevateCallAgent(method, args);
  return done ? util::Status{} : util::Status(std::unexpected(done.error()));
}

}  // namespace

nlohmann::json App::GoLogin(const models::Credentials& credentials) {
  const std::string user = util::ToLower(credentials.Username);
  auto answer = agent_.LoginAgentAnswer(user, credentials.Password);
  nlohmann::json reply = {{"Authenticated", answer && answer->authenticated}, {"Error", ""}};
  if (!answer) {
    logging::Debug("connection failed... {}", answer.error().msg);
    // A user outside the group kalvesta is told so, not sent to retry.
    reply["Error"] = answer.error().msg == "permission denied" ? "permission denied" : "agent unavailable";
    RecordLogin(false, "");
  } else if (answer->authenticated) {
    logging::Debug("{} is authenticated...", user);
    RecordLogin(true, user);
  } else {
    // Refused by the central server, or confirmed by nothing.
    logging::Debug("login failed...");
    reply["Error"] = "login failed";
    std::lock_guard lock(snapshot_mu_);
    snapshot_.auth_token.clear();
  }
  return reply;
}

// Until the next poll, the snapshot says what the login or logout just did,
// so the login gate and the pages agree with the page that asked.
void App::RecordLogin(bool authenticated, const std::string& user) {
  std::lock_guard lock(snapshot_mu_);
  snapshot_.authenticated = authenticated;
  snapshot_.config.Authenticated = authenticated;
  if (authenticated) snapshot_.config.Username = user;
  if (!authenticated) snapshot_.auth_token.clear();
}

util::Result<std::string> App::GoAction(const std::string& action) {
  logging::Debug("handling: {}", action);
  if (auto done = SendAction(action); !done) {
    logging::Info("{} failed: {}", action, done.error().msg);
    return std::unexpected(done.error());
  }
  return action;
}

// Each change is the user's own: the log says so, beside the agent's answer.
util::Status App::SendAction(const std::string& action) {
  if (action == "logout") {
    (void)GoLogout();
    return {};
  }
  if (action == "tunnelstart" || action == "tunnelstop") {
    const std::string command = action == "tunnelstart" ? "start" : "stop";
    logging::Info("The user moved the tunnel switch: tunnel {}", command);
    return CallAgent(rpc_, "Daemon.TunnelControl", {{"Command", command}});
  }
  if (action == "autostarton" || action == "autostartoff") {
    const bool on = action == "autostarton";
    logging::Info("The user set On Boot: autostart {}", on ? "on" : "off");
    return CallAgent(rpc_, "Daemon.TunnelAutoStart", {{"Value", on}});
  }
  logging::Debug("Settings: unknown action: {}", action);
  return {};
}

bool App::GoLogout() {
  if (agent_.Logout()) RecordLogin(false, "");
  return false;
}

util::Status App::UpdateRelays(const RelayFormData& form) {
  logging::Debug("Updating relays: {}", form.RelayHost);
  std::vector<std::string> names;
  for (std::string_view piece : util::Split(form.RelayDestNames, ',')) names.emplace_back(piece);
  const bool has_destinations =
      std::ranges::any_of(names, [](const std::string& name) { return !util::TrimSpace(name).empty(); });
  if (form.RelayHost == kNoRelayHost && has_destinations)
    return util::Fail(
        "Nothing was saved: destinations need a relay host. Choose one, or clear the destinations to remove every "
        "relay.");
  relay::AddRelay("none", {});
  relay::AddRelay(form.RelayHost, names);
  (void)agent_.RunAgentSync();
  return {};
}

void App::RelayHostEnable(bool on, const std::string& host) {
  relay::RelayHostEnableClient(on, host);
  (void)agent_.RunAgentSync();
}

}  // namespace kv::app
