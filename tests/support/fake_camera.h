// tests/fakes/onvif/fake_onvif running inside a test namespace: a camera on
// the LAN as far as WS-Discovery sees it, until the end of the scope.
#pragma once

#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/netns.h"

namespace kv::testing {

class FakeCamera {
 public:
  FakeCamera(const NetNs& ns, const std::string& address, std::vector<std::string> extra = {})
      : process_(Args(ns, address, std::move(extra))) {
    // The camera prints "ready" once it has joined the group, or exits at
    // once (bad option, group not joined), which ends the read.
    ready_ = process_.ReadLine() == "ready";
  }

  bool ready() const { return ready_; }

 private:
  static std::vector<std::string> Args(const NetNs& ns, const std::string& address, std::vector<std::string> extra) {
    std::vector<std::string> args{"ip", "netns", "exec", ns.name(), std::string(KV_BINARY_DIR) + "/tests/fakes/onvif/fake_onvif",
                                  "--address", address};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  ChildProcess process_;
  bool ready_ = false;
};

}  // namespace kv::testing
