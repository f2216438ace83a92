// Network namespaces that a test makes and removes itself, so that real
// `ip`, WireGuard and sockets never touch the machine's own networks.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/util.h"

namespace kv::testing {

// True when the test runs as root and can make namespaces.
inline bool CanMakeNamespaces() {
  if (::geteuid() != 0) return false;
  auto probe = util::Run({"ip", "netns", "list"});
  return probe.has_value();
}

class NetNs {
 public:
  // A namespace with a unique name derived from `stem`, loopback up.
  explicit NetNs(const std::string& stem) {
    static std::atomic<int> counter{0};
    name_ = "kvt" + stem.substr(0, 6) + std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
    ok_ = util::Run({"ip", "netns", "add", name_}).has_value() && Exec({"ip", "link", "set", "lo", "up"}).has_value();
  }
  ~NetNs() { (void)util::Run({"ip", "netns", "del", name_}); }
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Runs a program inside the namespace.
  util::Result<util::RunOutput> Exec(std::vector<std::string> argv, util::RunOptions opts = {}) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return util::Run(argv, opts);
  }

  // Runs fn on a thread that has entered the namespace (only that thread moves).
  void Within(const std::function<void()>& fn) const {
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      fn();
    });
    t.join();
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// Joins two namespaces with a veth pair and gives each end an address/prefix.
inline bool LinkNamespaces(const NetNs& a, const std::string& addr_a, const NetNs& b, const std::string& addr_b) {
  const std::string end_a = "va" + a.name().substr(a.name().size() - 6);
  const std::string end_b = "vb" + b.name().substr(b.name().size() - 6);
  return util::Run({"ip", "link", "add", end_a, "netns", a.name(), "type", "veth", "peer", "name", end_b, "netns",
                    b.name()})
             .has_value() &&
         a.Exec({"ip", "addr", "add", addr_a, "dev", end_a}).has_value() &&
         a.Exec({"ip", "link", "set", end_a, "up"}).has_value() &&
         b.Exec({"ip", "addr", "add", addr_b, "dev", end_b}).has_value() &&
         b.Exec({"ip", "link", "set", end_b, "up"}).has_value();
}

}  // namespace kv::testing

// Skips a namespace test where namespaces cannot be made (not root).
#define KV_REQUIRE_NETNS()                                                          \
  do {                                                                              \
    if (!kv::testing::CanMakeNamespaces()) GTEST_SKIP() << "needs root and ip netns"; \
  } while (0)
