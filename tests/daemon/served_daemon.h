// The "Daemon" methods served on a real local-channel socket in a temporary
// folder, against a configuration holder of the test's own, made from the
// fixture's Fresh().
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "daemon/daemon.h"
#include "rpcclient/rpcclient.h"
#include "support/temp_dir.h"

namespace kv::daemon {

class ServedDaemon : public ::testing::Test {
 protected:
  // The record the holder starts from when its file is new.
  virtual models::Config Fresh() const = 0;

  void SetUp() override {
    common::RegisterTypes();
    manager_ = std::make_unique<models::ConfigManager>(dir_.File("config.json"), [this] { return Fresh(); });
    daemon_ = std::make_unique<Daemon>(*manager_);
    daemon_->Register(server_);
    ASSERT_TRUE(server_.Open(path_).has_value());
    thread_ = std::thread([this] { server_.Run(); });
  }
  void TearDown() override {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  util::Result<common::ValueMap> Call(const std::string& method, const common::ValueMap& args = {}) {
    return client_.ElevateCall("Daemon." + method, args, path_, rpcclient::CallOptions{});
  }

  testing::TempDir dir_;
  std::string path_ = dir_.File("agent.sock");
  std::unique_ptr<models::ConfigManager> manager_;
  std::unique_ptr<Daemon> daemon_;
  rpcserver::Server server_{rpcserver::ServerOptions{.name = ""}};
  std::thread thread_;
  rpcclient::RPCClient client_{rpcclient::ClientSettings{}};
};

}  // namespace kv::daemon
