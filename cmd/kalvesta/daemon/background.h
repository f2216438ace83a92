// Inside the daemon module only: work the agent starts and never waits for.
#pragma once

#include <functional>
#include <thread>

namespace kv::daemon {

// The task lives as long as the process: the process's end ends it.
inline void Background(std::function<void()> task) { std::thread(std::move(task)).detach(); }

}  // namespace kv::daemon
