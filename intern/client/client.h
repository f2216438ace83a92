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

class AgentClient {
 public:
  // Both are the program's shared instances and outlive the client.
  AgentClient(sharedinterface::ClientInterface& rpc, models::ConfigManager& config) : rpc_(rpc), config_(config) {}

  // Full login; on success this process's live record learns user and token.
  util::Result<bool> LoginAgent(const std::string& user, const std::string& password);
  // Checks a technician's credentials for the edge web site; changes nothing.
  util::Result<bool> LoginEdgeUI(const std::string& user, const std::string& password);
  // Prints the outcome; always false.
  bool Logout();
  // The peer's last handshake, or now when the agent cannot tell.
  util::Time CheckLastContact(const std::string& public_key);
  util::Status RunAgentSync();
  util::Status UpdateRelaysOnAgent(const std::vector<models::Relay>& relays);
  util::Status UpdateRelayOnAgent(bool relay);
  void TunnelControl(const std::string& command);
  void TunnelAutoStart(bool value);
  bool IsAgentAlive();
  // Replaces this process's live record by the agent's copy (which carries
  // no secrets): for users who may not read the configuration file.
  util::Status AdoptAgentConfig();

 private:
  util::Result<bool> Login(const common::ValueMap& args, const std::string& user, bool store);
  sharedinterface::ClientInterface& rpc_;
  models::ConfigManager& config_;
};

// The running agent's copy of the configuration, which carries no secrets.
util::Result<models::Config> AgentConfigCopy(sharedinterface::ClientInterface& rpc);

}  // namespace kv::client
