// Entry point of the agent program: command line and service in one.
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "models/models.h"

int main(int argc, char** argv) {
  // Every life of the program starts from a loaded (or created) configuration
  // and the status words.
  kv::models::GetConfigManager();
  kv::models::GetAppStateManager();
  const std::vector<std::string> args(argv, argv + argc);
  const int status = kv::cmd::RunCommand(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
