// tests/fakes/onvif/fake_onvif running inside a test namespace: a camera on
// the LAN as far as WS-Discovery sees it, until the end of the scope.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/netns.h"

namespace kv::testing {

class FakeCamera {
 public:
  FakeCamera(const NetNs& ns, const std::string& address, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"ip", "netns", "exec", ns.name(), KV_BINARY_DIR "/tests/fakes/onvif/fake_onvif",
                                  "--address", address};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ready_ = pid_ > 0 && ReadsReady(out[0]);
    ::close(out[0]);
  }
  ~FakeCamera() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  FakeCamera(const FakeCamera&) = delete;
  FakeCamera& operator=(const FakeCamera&) = delete;

  bool ready() const { return ready_; }

 private:
  // The camera prints "ready" once it has joined the group, or exits at
  // once (bad option, group not joined), which ends the read.
  static bool ReadsReady(int fd) {
    FILE* out = ::fdopen(::dup(fd), "r");
    if (out == nullptr) return false;
    char line[16] = {};
    const bool ready = std::fgets(line, sizeof line, out) != nullptr && std::string(line) == "ready\n";
    std::fclose(out);
    return ready;
  }

  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace kv::testing
