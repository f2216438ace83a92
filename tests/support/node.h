// A test "node": a network namespace of the test's own plus a mount
// namespace with tmpfs over the fixed paths of the agent, so several agents
// (and their wireguard-go daemons) run side by side without touching the
// machine's files. A holder process keeps the mount namespace alive;
// commands enter it with nsenter.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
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
      "set -e; for d in /tmp /var/run/wireguard /etc/kalvesta /var/log/kalvesta; do "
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
