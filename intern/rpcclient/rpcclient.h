// The client of the local channel: one call per connection, half-closed once
// the request is out; only each thread's read buffer is kept between calls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/common.h"
#include "sharedinterface/sharedinterface.h"
#include "util/util.h"

namespace kv::rpcclient {

struct CallOptions {
  // When set, nothing is sent unless the process serving the socket runs as
  // this user, so a socket planted at a well-known path collects nothing.
  std::optional<uid_t> server_uid;
  // Limit for connecting, sending the call and receiving its reply; zero
  // means none.
  std::chrono::milliseconds timeout{0};
  // The longest reply payload read, in bytes; a longer one is refused by its
  // announced length, unread. Zero means the frame limit.
  std::size_t max_reply = 0;
};

struct ClientSettings {
  std::string agent_socket;
  std::string app_socket;
  // The user the agent must run as: root in the product.
  std::optional<uid_t> agent_server_uid;
};

// AgentSocket(), ClientSocket(), and an agent that must be root.
ClientSettings DefaultClientSettings();

class RPCClient final : public sharedinterface::ClientInterface {
 public:
  RPCClient();
  explicit RPCClient(ClientSettings settings);

  // Calls on the agent's socket path check its server's user; others do not.
  util::Result<common::ValueMap> ElevateCall(const std::string& method, const common::ValueMap& args,
                                             const std::string& socket_path) override;
  // Errors whose text contains "no such file or directory" or "connection
  // refused" (nobody serves the socket) come back as they are and unlogged;
  // other connection failures are logged at debug level and come back as
  // "RPC server not available: <method> <error>".
  util::Result<common::ValueMap> ElevateCall(const std::string& method, const common::ValueMap& args,
                                             const std::string& socket_path, const CallOptions& options);
  util::Result<common::ValueMap> ElevateCallAgent(const std::string& method,
                                                  const common::ValueMap& args) override;
  util::Result<common::ValueMap> ElevateCallApp(const std::string& method,
                                                const common::ValueMap& args) override;

  const ClientSettings& Settings() const { return settings_; }

 private:
  ClientSettings settings_;
};

// One call on a stream the caller connected (Unix or TCP) and closes itself.
util::Result<common::ValueMap> CallOnConnection(int fd, const std::string& method,
                                                const common::ValueMap& args,
                                                std::chrono::milliseconds timeout = {});

}  // namespace kv::rpcclient
