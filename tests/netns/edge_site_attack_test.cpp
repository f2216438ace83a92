// A hostile LAN host against the real EdgeNode agent's web site: heads that
// never end, bodies that would inflate, slow and idle connections by the
// hundred. The agent's peak memory stays bounded and another LAN host's
// page keeps answering.
//
//   b_ (attacker, 10.77.0.2) ─┐
//   device (10.77.0.50) ──────┼── LAN bridge ── a_ (EdgeNode, 10.77.0.1, site on :88)
//   central (10.77.0.254) ────┘
#include <algorithm>
#include <fstream>
#include <iostream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mesh.h"
#include "support/build_paths.h"

namespace kv::testing {
namespace {

using namespace std::chrono_literals;

const std::string kHostile = std::string(KV_BINARY_DIR) + "/tests/netns/hostile_caller";
constexpr long kMemoryBoundKiB = 64 * 1024;

class EdgeSiteAttack : public Mesh {
 protected:
  void SetUp() override {
    agent_program_ = kEdgeAgent;
    Mesh::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(device_.Join(central_ns_));
  }

  void StartEdge() {
    ASSERT_TRUE(a_.node.Write("/etc/kalvesta/config-edge.json",
                              R"({"Scan": {"Auto": false, "Continuous": false, "OnvifScan": false}})"));
    WriteConfig(a_, "alpha");
    a_.agent = StartAgent(a_, "a.log");
    ASSERT_TRUE(Poll([&] { return PageSeconds(device_.node) >= 0; }, 30s)) << Log("a.log");
  }

  std::string Site() const { return fmt::format("tcp:{}:88", a_.ip); }

  // The agent's peak resident memory (VmHWM), in KiB.
  long PeakKiB() const {
    std::ifstream status(fmt::format("/proc/{}/status", a_.agent));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
  }

  std::string Attack(std::vector<std::string> argv) {
    argv.insert(argv.begin(), kHostile);
    auto out = b_.node.ExecUnchecked(argv, {.timeout = 120s});
    return out ? out->out + out->err : out.error().msg;
  }

  // Seconds the login page took for a LAN host, or -1 when it did not load.
  double PageSeconds(TestNode& host) {
    auto got = host.ExecUnchecked({"curl", "-s", "-o", "/dev/null", "--max-time", "10", "-w", "%{http_code} %{time_total}",
                                   fmt::format("http://{}:88/login", a_.ip)},
                                  {.timeout = 15s});
    int status = 0;
    double seconds = -1;
    if (!got || std::sscanf(got->out.c_str(), "%d %lf", &status, &seconds) != 2 || status != 200) return -1;
    return seconds;
  }

  std::vector<double> PageTimes(int count) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
      times.push_back(PageSeconds(device_.node));
      std::this_thread::sleep_for(500ms);
    }
    return times;
  }

  static std::string Summary(std::vector<double> times) {
    std::ranges::sort(times);
    return fmt::format("median {:.1f} ms, max {:.1f} ms", times[times.size() / 2] * 1000, times.back() * 1000);
  }

  AgentNode device_{"devic", 50};
};

TEST_F(EdgeSiteAttack, EndlessHeadsAndInflatingBodiesAreRefusedInBoundedMemory) {
  ASSERT_NO_FATAL_FAILURE(StartEdge());
  const long before = PeakKiB();
  ASSERT_GT(before, 0);

  const struct {
    const char* what;
    std::vector<std::string> attack;
    const char* answer;
  } cases[] = {
      {"1.5 GiB of header lines", {"http-head", Site(), "1536"}, "HTTP/1.1 431"},
      {"a gzip body", {"http-body", Site(), "gzip", "1024"}, "HTTP/1.1 415"},
      {"a 1 GiB body", {"http-body", Site(), "-", "1048576"}, "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    const std::string outcome = Attack(c.attack);
    EXPECT_TRUE(outcome.starts_with(c.answer)) << c.what << ": " << outcome;
    // Refused early: far less was read than was offered.
    int kib = -1;
    const size_t after = outcome.find(" after ");
    if (after != std::string::npos) kib = std::atoi(outcome.c_str() + after + 7);
    EXPECT_GE(kib, 0) << outcome;
    EXPECT_LT(kib, 64 * 1024) << c.what << ": " << outcome;
    const long peak = PeakKiB();
    std::cout << fmt::format("{}: {}; agent peak {} KiB (before: {} KiB)\n", c.what, outcome.substr(0, outcome.find('\n')),
                             peak, before);
    EXPECT_LT(peak - before, kMemoryBoundKiB) << c.what;
  }
  EXPECT_GE(PageSeconds(device_.node), 0) << "a LAN user's page no longer loads";
}

TEST_F(EdgeSiteAttack, SlowAndIdleConnectionsOfOneHostLeaveThePageToOthers) {
  ASSERT_NO_FATAL_FAILURE(StartEdge());
  const std::vector<double> quiet = PageTimes(10);
  ASSERT_TRUE(std::ranges::none_of(quiet, [](double t) { return t < 0; }));

  const pid_t trickler = b_.node.Spawn({kHostile, "http-trickle", Site(), "10", "16"}, work_ + "/trickle.log");
  const pid_t holder = b_.node.Spawn({kHostile, "hold", Site(), "400", "16"}, work_ + "/hold.log");
  ASSERT_TRUE(Poll([&] { return Log("hold.log").find("open") != std::string::npos; }, 30s)) << Log("hold.log");
  const std::vector<double> loaded = PageTimes(10);
  std::cout << fmt::format("login page from another LAN host: quiet {}; under 10 trickling and 400 idle connections {}\n",
                           Summary(quiet), Summary(loaded));
  for (double t : loaded) {
    EXPECT_GE(t, 0) << "the page did not load";
    EXPECT_LT(t, 3.0) << "the page took long";
  }
  int open = -1;
  ASSERT_EQ(std::sscanf(Log("hold.log").c_str(), "open %d of 400", &open), 1) << Log("hold.log");
  EXPECT_LE(open, 16) << "one host holds more than its share";

  // The heads never finished: each connection is closed by its deadline.
  EXPECT_EQ(TestNode::WaitExit(trickler, 40s), 0);
  EXPECT_EQ(Log("trickle.log"), "closed 10 of 10\n");
  ::kill(holder, SIGKILL);
  TestNode::WaitExit(holder, 5s);
}

}  // namespace
}  // namespace kv::testing
