// The interfaces that let modules call the local channel and trigger the
// agent's work without depending on the modules that implement them.
#pragma once

#include <string>

#include "common/common.h"
#include "util/util.h"

namespace kv::sharedinterface {

// Calls on the local channel. Each call uses a connection of its own, so one
// instance serves every task of a program at once.
class ClientInterface {
 public:
  virtual ~ClientInterface();

  // The reply map of `method` ("Service.Method") served at socket_path, or
  // the error: a connection error, or the server's error text as it is.
  virtual util::Result<common::ValueMap> ElevateCall(const std::string& method,
                                                     const common::ValueMap& args,
                                                     const std::string& socket_path) = 0;
  // ElevateCall on the agent's socket.
  virtual util::Result<common::ValueMap> ElevateCallAgent(const std::string& method,
                                                          const common::ValueMap& args) = 0;
  // ElevateCall on the desktop program's socket.
  virtual util::Result<common::ValueMap> ElevateCallApp(const std::string& method,
                                                        const common::ValueMap& args) = 0;
};

// The agent's work that other modules may start.
class DaemonInterface {
 public:
  virtual ~DaemonInterface();

  // One configuration download from the central server.
  virtual util::Status ConfigDownload() = 0;
  // One sync, started in the background.
  virtual void RunSyncTask() = 0;
};

}  // namespace kv::sharedinterface
