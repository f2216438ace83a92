// A wireguard-go device in a namespace of the test's own, for the control
// client's namespace tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/netns.h"

namespace kv::wireguard {

// A wireguard-go device in the namespace, removed at scope end whatever happened.
class GoDevice {
 public:
  GoDevice(const testing::NetNs& ns, std::string name) : ns_(ns), name_(std::move(name)) {
    auto started = ns_.Exec({"wireguard-go", name_}, {.timeout = std::chrono::seconds(20)});
    ok_ = started.has_value() && std::filesystem::exists(SocketPath());
    if (!started) error_ = started.error().msg;
  }
  ~GoDevice() {
    (void)ns_.Exec({"ip", "link", "del", name_});
    // The daemon removes its socket as it ends; wait for it so names can be reused.
    for (int i = 0; i < 50 && std::filesystem::exists(SocketPath()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string SocketPath() const { return "/var/run/wireguard/" + name_ + ".sock"; }

 private:
  const testing::NetNs& ns_;
  std::string name_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace kv::wireguard
