// The two agent programs of one build: the Client and the EdgeNode. Each
// whole-agent test runs the one it is about (the Client where the node type
// makes no difference); a build made for one node type only skips the tests
// of the other.
#pragma once

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/build_paths.h"

namespace kv::testing {

inline const std::string kClientAgent = std::string(KV_BINARY_DIR) + "/cmd/kalvesta/kalvesta";
inline const std::string kEdgeAgent = std::string(KV_BINARY_DIR) + "/edge/kalvesta";

inline bool AgentBuilt(const std::string& program) { return ::access(program.c_str(), X_OK) == 0; }

}  // namespace kv::testing

#define KV_REQUIRE_AGENT(program)                                                                  \
  do {                                                                                             \
    if (!kv::testing::AgentBuilt(program)) GTEST_SKIP() << "this build has no " << (program);      \
  } while (0)
