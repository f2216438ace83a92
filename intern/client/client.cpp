// The agent calls behind the commands and the desktop program.
#include "client/client.h"

#include <fmt/format.h>

#include "logging/logging.h"

namespace kv::client {
namespace {

// A login whose server did not answer with JSON says so in terms a user can act on.
util::Error Explained(const util::Error& error, const std::string& config_server) {
  if (error.msg.find("invalid character") != std::string::npos)
    return util::Error{fmt::format("failed to contact server {}", config_server)};
  return error;
}

// The command line reports a refusal like any other failure, in the
// central server's words.
util::Result<bool> RefusalAsError(const util::Result<LoginAnswer>& answer) {
  if (!answer) return std::unexpected(answer.error());
  if (!answer->refusal.empty()) return util::Fail(answer->refusal);
  return answer->authenticated;
}

}  // namespace

bool AgentNotRunning(const util::Error& error) {
  return error.msg.starts_with("connect ") &&
         util::ErrorMatch(error, {"no such file or directory", "connection refused"});
}

std::string AgentCallFailure(const util::Error& error) {
  if (AgentNotRunning(error))
    return "the agent is not running: start it with `sudo kalvesta run` or `sudo kalvesta install`";
  // The agent's answer to a caller who may only read.
  if (error.msg == "permission denied") return "permission denied: add your user to the group kalvesta";
  return "";
}

util::Result<LoginAnswer> AgentClient::Login(const common::ValueMap& args, const std::string& user, bool store) {
  const std::string server = config_.GetConfigCopyClient().ConfigServer;
  auto reply = rpc_.ElevateCallAgent("Daemon.LoginCentral", args);
  if (!reply) {
    const util::Error error = Explained(reply.error(), server);
    logging::Debug("login failed: {}", error.msg);
    return std::unexpected(error);
  }
  // The central server's refusal says why in its own words.
  if (const std::string* refusal = common::Find<std::string>(*reply, "Error"); refusal && !refusal->empty()) {
    logging::Debug("login refused: {}", *refusal);
    return LoginAnswer{.refusal = *refusal};
  }
  // A reply without a proper flag or token counts as a failed login.
  const bool* authenticated = common::Find<bool>(*reply, "Authenticated");
  const std::string* token = common::Find<std::string>(*reply, "AuthToken");
  if (!authenticated || !*authenticated || (store && !token)) {
    if (store) logging::Debug("login failed for: {}", user);
    else logging::Debug("login failed");
    return LoginAnswer{};
  }
  if (store) {
    std::unique_lock lock(config_.StoreMutex());  // the desktop's pages read it meanwhile
    models::Config& live = *config_.GetConfigInstanceClient();
    live.Username = user;
    live.AuthToken = *token;
    live.Authenticated = true;
    logging::Debug("login successful for: {}", user);
  } else {
    logging::Debug("login successful");
  }
  return LoginAnswer{.authenticated = true};
}

util::Result<LoginAnswer> AgentClient::LoginAgentAnswer(const std::string& user, const std::string& password) {
  if (password.empty()) {
    logging::Debug("User is not authenticated.");
    return LoginAnswer{};
  }
  return Login({{"Username", user}, {"Password", password}}, user, true);
}

util::Result<bool> AgentClient::LoginAgent(const std::string& user, const std::string& password) {
  return RefusalAsError(LoginAgentAnswer(user, password));
}

util::Result<bool> AgentClient::LoginEdgeUI(const std::string& user, const std::string& password) {
  if (password.empty()) return util::Fail("password required");
  return RefusalAsError(LoginEdgeUIAnswer(user, password));
}

util::Result<LoginAnswer> AgentClient::LoginEdgeUIAnswer(const std::string& user, const std::string& password) {
  if (password.empty()) return LoginAnswer{};
  const std::string account = config_.GetConfigCopyClient().AccountID;
  const common::ValueMap args = {{"Username", user},
                                 {"Password", password},
                                 {"Account", account},
                                 {"Role", std::string("Tech")},
                                 {"AuthOnly", true}};
  return Login(args, user, false);
}

util::Status AgentClient::Logout() {
  auto reply = rpc_.ElevateCallAgent("Daemon.Logout", {});
  if (!reply) return std::unexpected(reply.error());
  std::unique_lock lock(config_.StoreMutex());
  models::Config& live = *config_.GetConfigInstanceClient();
  live.Authenticated = false;
  live.AuthToken.clear();
  live.Username.clear();
  return {};
}

util::Time AgentClient::CheckLastContact(const std::string& public_key) {
  auto reply = rpc_.ElevateCallAgent("Daemon.GetPeerLastContact", {{"PublicKey", public_key}});
  if (!reply) {
    logging::Debug("last contact: {}", reply.error().msg);
    return util::Time::Now();
  }
  if (const auto* when = common::Find<util::Time>(*reply, "LastContact")) return *when;
  logging::Debug("Error: could not get last contact time");
  return util::Time::Now();
}

util::Status AgentClient::RunAgentSync() {
  auto reply = rpc_.ElevateCallAgent("Daemon.RunAgentTask", {{"Task", std::string("sync")}});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

util::Status AgentClient::UpdateRelaysOnAgent(const std::vector<models::Relay>& relays) {
  auto reply = rpc_.ElevateCallAgent("Daemon.SetRelays", {{"Relays", relays}});
  if (!reply) {
    logging::Debug("Daemon.SetRelays failed, trying to send data");
    return std::unexpected(reply.error());
  }
  return {};
}

util::Status AgentClient::UpdateRelayOnAgent(bool relay) {
  auto reply = rpc_.ElevateCallAgent("Daemon.SetRelay", {{"Relay", relay}});
  if (!reply) {
    logging::Debug("Daemon.SetRelay failed, trying to send data");
    return std::unexpected(reply.error());
  }
  return {};
}

util::Status AgentClient::TunnelControl(const std::string& command) {
  auto reply = rpc_.ElevateCallAgent("Daemon.TunnelControl", {{"Command", util::ToLower(command)}});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

util::Status AgentClient::TunnelAutoStart(bool value) {
  auto reply = rpc_.ElevateCallAgent("Daemon.TunnelAutoStart", {{"Value", value}});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

util::Result<models::AppState> AgentClient::GetAppState() {
  auto reply = rpc_.ElevateCallAgent("Daemon.GetAppState", {});
  if (!reply) return std::unexpected(reply.error());
  if (const auto* state = common::Find<models::AppState>(*reply, "AppState")) return *state;
  return util::Fail("invalid reply: no status words");
}

bool AgentClient::IsAgentAlive() { return rpc_.ElevateCallAgent("Daemon.Ping", {}).has_value(); }

util::Status AgentClient::AdoptAgentConfig() {
  auto agent_copy = AgentConfigCopy(rpc_);
  if (!agent_copy) return std::unexpected(agent_copy.error());
  config_.Borrow(std::move(*agent_copy));
  return {};
}

util::Result<models::Config> AgentConfigCopy(sharedinterface::ClientInterface& rpc) {
  auto reply = rpc.ElevateCallAgent("Daemon.GetConfig", {});
  if (!reply) return std::unexpected(reply.error());
  const std::string* json = common::Find<std::string>(*reply, "config");
  if (!json) return util::Fail("invalid reply: no configuration");
  models::Config agent_copy;
  if (auto decoded = models::DecodeOver(agent_copy, *json); !decoded) return std::unexpected(decoded.error());
  return agent_copy;
}

}  // namespace kv::client
