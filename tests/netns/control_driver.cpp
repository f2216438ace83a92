// Runs one service-control action of the agent and prints the status word
// it returns, so a test can drive the control against a fake systemctl
// inside a test node:   control_driver ACTION
#include <fmt/format.h>

#include "common/common.h"
#include "daemon/daemon.h"

int main(int argc, char** argv) {
  kv::common::RegisterTypes();
  std::vector<std::string> actions(argv + 1, argv + argc);
  auto word = kv::daemon::Control(actions);
  fmt::print("status {}\n", word ? *word : "error: " + word.error().msg);
  return word ? 0 : 1;
}
