// A test "node": a network namespace of the test's own plus a mount
// namespace with tmpfs over the fixed paths of the agent, so several agents
// (and their wireguard-go daemons) run side by side without touching the
// machine's files. A holder process keeps the mount namespace alive;
// commands enter it with nsenter.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "support/netns.h"
#include "util/util.h"

namespace kv::testing {

class TestNode {
 public:
  explicit TestNode(const NetNs& ns) : ns_(ns) {
    if (ns_.ok()) Spawn();
  }
  ~TestNode() {
    KillAllIn(ns_);
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
  }
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  bool ok() const { return holder_ > 0 && ready_; }
  const NetNs& ns() const { return ns_; }

  // Runs a program in the node's network and mount namespaces.
  util::Result<util::RunOutput> Exec(std::vector<std::string> argv, util::RunOptions opts = {}) const {
    argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(holder_), "-m", "-n", "--"});
    return util::Run(argv, opts);
  }
  util::Result<util::RunOutput> ExecUnchecked(std::vector<std::string> argv, util::RunOptions opts = {}) const {
    argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(holder_), "-m", "-n", "--"});
    return util::RunUnchecked(argv, opts);
  }
  // Starts a program in the node without waiting for it; its output goes
  // to out_path (a path of the test's own machine). -1 when it cannot start.
  pid_t Spawn(std::vector<std::string> argv, const std::string& out_path) const {
    argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(holder_), "-m", "-n", "--"});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out);
    return pid;
  }
  // The exit status of a spawned program, waiting at most the limit; nothing
  // when it still runs.
  static std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The path by which the test's own process reaches a file of the node
  // (a socket, say): through the holder's view of the file system.
  std::string HostPath(const std::string& inside) const {
    return "/proc/" + std::to_string(holder_) + "/root" + inside;
  }

  // Writes a file inside the node.
  bool Write(const std::string& path, const std::string& text) const {
    return Exec({"sh", "-c", "cat > \"$0\"", path}, {.stdin_text = text}).has_value();
  }
  std::string Read(const std::string& path) const {
    auto out = Exec({"cat", path});
    return out ? out->out : std::string();
  }

  // Kills every process left in the namespace (daemons the test started).
  static void KillAllIn(const NetNs& ns) {
    auto pids = util::Run({"ip", "netns", "pids", ns.name()});
    if (!pids) return;
    std::istringstream in(pids->out);
    for (int pid; in >> pid;) ::kill(pid, SIGKILL);
  }

 private:
  static constexpr const char* kMountScript =
      "set -e; for d in /tmp /run/kalvesta /var/run/wireguard /etc/kalvesta /var/log/kalvesta /etc/systemd/system; do "
      "mkdir -p $d; mount -t tmpfs -o mode=0755 tmpfs $d; done; chmod 1777 /tmp; echo ready; exec sleep 100000";

  void Spawn() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{"ip",      "netns", "exec", ns_.name(), "unshare", "-m", "--propagation",
                                  "private", "sh",    "-c",   kMountScript};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    holder_ = ::fork();
    if (holder_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    ready_ = WaitForReady(fds[0]);
    ::close(fds[0]);
  }

  static bool WaitForReady(int fd) {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    while (got.find("ready\n") == std::string::npos && ::poll(&p, 1, 10000) == 1) {
      char buf[64];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.find("ready\n") != std::string::npos;
  }

  const NetNs& ns_;
  pid_t holder_ = -1;
  bool ready_ = false;
};

}  // namespace kv::testing
