// The agent calls of the command line and the desktop program: each packs
// its arguments, calls one "Daemon" method and turns the reply into a plain
// result, a log line or a printed line.
#pragma once

#include <string>
#include <vector>

#include "models/models.h"
#include "sharedinterface/sharedinterface.h"
#include "util/util.h"

namespace kv::client {

// The agent's socket has nobody serving it: no agent runs.
bool AgentNotRunning(const util::Error& error);
// A failed agent call as its user reads it: the agent not running and a
// change the agent refused come back with their next step; for any other
// error, the operation's own, the text is empty and the caller names it.
std::string AgentCallFailure(const util::Error& error);

// What a login came to when the agent answered: confirmed, refused by the
// central server (its reason), or neither (no password, or a reply that
// confirms nothing).
struct LoginAnswer {
  bool authenticated = false;
  std::string refusal;
};

class AgentClient {
 public:
  // Both are the program's shared instances and outlive the client.
  AgentClient(sharedinterface::ClientInterface& rpc, models::ConfigManager& config) : rpc_(rpc), config_(config) {}

  // Full login; on success this process's live record learns user and token.
  // A refusal of the central server is an error carrying its own reason; no
  // password, or a reply that confirms nothing, is false.
  util::Result<bool> LoginAgent(const std::string& user, const std::string& password);
  // The same, with a refusal told apart from an agent that could not be
  // asked (the error): the desktop program shows them differently.
  util::Result<LoginAnswer> LoginAgentAnswer(const std::string& user, const std::string& password);
  // Checks a technician's credentials for the edge web site; changes nothing.
  util::Result<bool> LoginEdgeUI(const std::string& user, const std::string& password);
  // The same, with a refusal told apart from a check that could not be made
  // (the error): the edge site tells the technician which it was.
  util::Result<LoginAnswer> LoginEdgeUIAnswer(const std::string& user, const std::string& password);
  // Logs the node out; this process's live record forgets the login too.
  util::Status Logout();
  // The peer's last handshake, or now when the agent cannot tell.
  util::Time CheckLastContact(const std::string& public_key);
  util::Status RunAgentSync();
  util::Status UpdateRelaysOnAgent(const std::vector<models::Relay>& relays);
  util::Status UpdateRelayOnAgent(bool relay);
  util::Status TunnelControl(const std::string& command);
  util::Status TunnelAutoStart(bool value);
  // The agent's status words.
  util::Result<models::AppState> GetAppState();
  bool IsAgentAlive();
  // Replaces this process's live record by the agent's copy (which carries
  // no secrets): for users who may not read the configuration file.
  util::Status AdoptAgentConfig();

 private:
  util::Result<LoginAnswer> Login(const common::ValueMap& args, const std::string& user, bool store);
  sharedinterface::ClientInterface& rpc_;
  models::ConfigManager& config_;
};

// The running agent's copy of the configuration, which carries no secrets.
util::Result<models::Config> AgentConfigCopy(sharedinterface::ClientInterface& rpc);

}  // namespace kv::client
