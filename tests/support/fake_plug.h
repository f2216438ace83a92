// tests/fakes/plug/fake_plug running until the end of the scope, on loopback
// or inside a test namespace: the smart plug the internet monitor switches.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/child_process.h"

namespace kv::testing {

class FakePlug {
 public:
  // prefix runs the plug through a command that execs it, such as
  // {"ip", "netns", "exec", NS}; args are fake_plug's options.
  FakePlug(std::vector<std::string> prefix, const std::vector<std::string>& args)
      : process_(WithProgram(std::move(prefix), args)) {
    // The plug prints "port=N" once it listens, or exits at once.
    const std::string line = process_.ReadLine();
    if (line.starts_with("port=")) port_ = std::atoi(line.c_str() + 5);
  }

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }

 private:
  static std::vector<std::string> WithProgram(std::vector<std::string> prefix, const std::vector<std::string>& args) {
    prefix.push_back(std::string(KV_BINARY_DIR) + "/tests/fakes/plug/fake_plug");
    prefix.insert(prefix.end(), args.begin(), args.end());
    return prefix;
  }

  ChildProcess process_;
  int port_ = 0;
};

}  // namespace kv::testing
