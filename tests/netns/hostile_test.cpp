// A hostile local user (nobody) and a hostile LAN neighbour against a real
// agent: requests that would decode into far more memory than they take,
// oversized ones, connections held open, unfinished requests and trickled
// bytes. The agent goes on answering root and other callers, and its peak
// memory stays bounded.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mesh.h"
#include "netwk/netwk.h"
#include "support/build_paths.h"

namespace kv::testing {
namespace {

using namespace std::chrono_literals;

const std::string kHostile = std::string(KV_BINARY_DIR) + "/tests/netns/hostile_caller";
constexpr std::size_t kOneMiBRequest = (std::size_t{1} << 20) - 512;
constexpr std::size_t kSixteenMiB = std::size_t{16} << 20;
constexpr long kMemoryBoundKiB = 64 * 1024;

class Hostile : public Mesh {
 protected:
  void StartAgentA() {
    WriteConfig(a_, "alpha");
    a_.agent = StartAgent(a_, "a.log");
    ASSERT_TRUE(Poll([&] { return AgentAnswers(a_); }, 20s)) << Log("a.log");
  }
  // The agent's peak resident memory (VmHWM), in KiB.
  long PeakKiB() const {
    std::ifstream status(fmt::format("/proc/{}/status", a_.agent));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
  }
  static std::vector<std::string> AsNobody(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    return argv;
  }
  std::string Run(const AgentNode& n, std::vector<std::string> argv) {
    argv.insert(argv.begin(), kHostile);
    auto out = n.node.ExecUnchecked(argv, {.timeout = 90s});
    return out ? out->out + out->err : out.error().msg;
  }
  std::string RunAsNobody(const AgentNode& n, std::vector<std::string> argv) {
    argv.insert(argv.begin(), kHostile);
    auto out = n.node.ExecUnchecked(AsNobody(argv), {.timeout = 90s});
    return out ? out->out + out->err : out.error().msg;
  }
};

TEST_F(Hostile, ALocalUserCannotExhaustTheAgentNorLockRootOut) {
  ASSERT_NO_FATAL_FAILURE(StartAgentA());
  const long before = PeakKiB();
  ASSERT_GT(before, 0);

  // A request of 1 MiB that would become a million records is refused, in
  // bounded memory, with an answer; one announcing 16 MiB is not even read.
  const std::string amplified = RunAsNobody(a_, {"frame", "agent", std::to_string(kOneMiBRequest)});
  EXPECT_NE(amplified.find("answered:"), std::string::npos) << amplified;
  EXPECT_NE(amplified.find("too much memory"), std::string::npos) << amplified;
  EXPECT_EQ(RunAsNobody(a_, {"frame", "agent", std::to_string(kSixteenMiB)}), "closed\n");

  // Six hundred connections: nobody keeps a few dozen, root is served.
  const pid_t holder = a_.node.Spawn(AsNobody({kHostile, "hold", "agent", "600", "60"}), work_ + "/hold.log");
  ASSERT_TRUE(Poll([&] { return Log("hold.log").find("open") != std::string::npos; }, 30s)) << Log("hold.log");
  int open = -1;
  ASSERT_EQ(std::sscanf(Log("hold.log").c_str(), "open %d of 600", &open), 1) << Log("hold.log");
  EXPECT_GT(open, 0);
  EXPECT_LE(open, 32);
  EXPECT_TRUE(AgentAnswers(a_)) << "root is locked out";
  ::kill(holder, SIGKILL);
  TestNode::WaitExit(holder, 5s);

  // Twenty unfinished requests of 1 MiB each: the bytes one user may hold
  // are bounded, and whatever stays unfinished is dropped within seconds.
  EXPECT_TRUE(Poll([&] {
    return RunAsNobody(a_, {"partial", "agent", "20", std::to_string(std::size_t{1} << 20), "15"}) == "closed 20 of 20\n";
  }, 60s));
  EXPECT_TRUE(AgentAnswers(a_));
  EXPECT_LT(PeakKiB() - before, kMemoryBoundKiB) << "peak before " << before << " KiB";
}

TEST_F(Hostile, ALanNeighbourCannotExhaustTheAgentNorShutOthersOut) {
  ASSERT_NO_FATAL_FAILURE(StartAgentA());
  const long before = PeakKiB();
  const std::string node_id = fmt::format("tcp:{}:{}", a_.ip, netwk::kNodeIDPort);

  // Identity calls are small: neither request is read whole.
  EXPECT_EQ(Run(b_, {"frame", node_id, std::to_string(kOneMiBRequest)}), "closed\n");
  EXPECT_EQ(Run(b_, {"frame", node_id, std::to_string(kSixteenMiB)}), "closed\n");

  // Twenty connections trickling a byte a second hold no more than their
  // share for no longer than their time, and a caller at another address
  // is answered within the probe's limit all along.
  const pid_t trickler = b_.node.Spawn({kHostile, "trickle", node_id, "20", "10"}, work_ + "/trickle.log");
  std::this_thread::sleep_for(500ms);
  int answered = 0;
  for (int i = 0; i < 6; ++i) {
    central_ns_.Within([&] { answered += netwk::IdentifyRemoteHostRPC(a_.ip, "").has_value() ? 1 : 0; });
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(answered, 6);
  EXPECT_EQ(TestNode::WaitExit(trickler, 30s), 0);
  EXPECT_EQ(Log("trickle.log"), "closed 20 of 20\n");

  EXPECT_TRUE(AgentAnswers(a_));
  EXPECT_LT(PeakKiB() - before, kMemoryBoundKiB) << "peak before " << before << " KiB";
}

}  // namespace
}  // namespace kv::testing
