// Starts the fake central server (tests/fakes/central) for one test and
// stops it at scope end. Ports 0 let it pick free ports, so tests run in
// parallel; the chosen ports are read from its first output line.
// A prefix such as {"ip", "netns", "exec", NS} runs it inside a namespace
// (the prefix must exec the program, so the process stays the one we signal).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"

extern char** environ;

namespace kv::testing {

class FakeCentral {
 public:
  struct Options {
    std::string cert;  // server certificate and key, e.g. from MakeTestCa
    std::string key;
    std::string listen = "127.0.0.1";
    int port = 0;       // HTTPS; 0 picks a free port
    int http_port = 0;  // control API and internet-test target; 0 picks a free port
    std::string script_file;          // empty: no accounts, default hub
    std::vector<std::string> prefix;  // command that runs the program elsewhere
    std::string program = std::string(KV_BINARY_DIR) + "/tests/fakes/central/fake_central";
  };

  explicit FakeCentral(Options options) : options_(std::move(options)) { Start(); }
  ~FakeCentral() { Stop(); }
  FakeCentral(const FakeCentral&) = delete;
  FakeCentral& operator=(const FakeCentral&) = delete;

  bool ok() const { return https_port_ > 0; }
  const std::string& error() const { return error_; }
  int https_port() const { return https_port_; }
  int http_port() const { return http_port_; }
  // "https://ADDR:PORT", the agent's ConfigServer.
  std::string BaseUrl() const { return "https://" + options_.listen + ":" + std::to_string(https_port_); }
  // "http://ADDR:PORT", the control API and internet-test target.
  std::string ControlUrl() const { return "http://" + options_.listen + ":" + std::to_string(http_port_); }

  // SIGTERM, then SIGKILL when it has not ended within five seconds.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

 private:
  std::vector<std::string> Argv() const {
    std::vector<std::string> argv = options_.prefix;
    argv.insert(argv.end(), {options_.program, "--cert", options_.cert, "--key", options_.key, "--listen",
                             options_.listen, "--port", std::to_string(options_.port), "--http-port",
                             std::to_string(options_.http_port)});
    if (!options_.script_file.empty()) argv.insert(argv.end(), {"--script", options_.script_file});
    return argv;
  }

  void Start() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args = Argv();
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      error_ = "cannot start " + args.front();
    } else {
      ReadPorts(out[0]);
    }
    ::close(out[0]);
  }

  // Waits up to ten seconds for "https=N http=M".
  void ReadPorts(int fd) {
    std::string line;
    pollfd wanted{fd, POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&wanted, 1, 10000) == 1) {
      char buf[128];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    if (std::sscanf(line.c_str(), "https=%d http=%d", &https_port_, &http_port_) != 2 || https_port_ <= 0) {
      https_port_ = 0;
      error_ = "fake_central did not report its ports: \"" + line + "\"";
    }
  }

  Options options_;
  pid_t pid_ = -1;
  int https_port_ = 0;
  int http_port_ = 0;
  std::string error_;
};

}  // namespace kv::testing
