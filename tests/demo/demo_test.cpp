// The demonstration that `./run.sh` ends with: scripts/demo.sh meshes three
// agents through the stand-in central server and prints what a user sees,
// then leaves the machine exactly as it found it.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agents.h"
#include "support/build_paths.h"
#include "support/netns.h"
#include "util/util.h"

namespace kv::testing {
namespace {

using namespace std::chrono_literals;

const std::string kDemo = std::string(KV_SOURCE_DIR) + "/scripts/demo.sh";

// What the demo could leave behind on the machine, as text.
std::string MachineState() {
  const std::vector<std::vector<std::string>> looks{
      {"ip", "netns", "list"},
      {"ip", "-o", "link"},
      {"ls", "-A", "/tmp"},
      {"ls", "-lA", "--time-style=full-iso", "/etc/kalvesta", "/var/log/kalvesta"},
      {"nft", "list", "ruleset"},
  };
  std::string state;
  for (const auto& argv : looks) {
    auto seen = util::RunUnchecked(argv);
    state += "$";
    for (const auto& word : argv) state += " " + word;
    state += "\n";
    state += seen ? seen->out + seen->err : seen.error().msg + "\n";
  }
  return state;
}

// The text under the heading "== <number>. ..." up to the next heading.
std::string Part(const std::string& out, const std::string& number) {
  const size_t heading = out.find("\n== " + number + ". ");
  if (heading == std::string::npos) return "";
  const size_t start = out.find('\n', heading + 1);
  const size_t end = out.find("\n== ", start);
  return out.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

TEST(Demo, MeshesThreeNodesShowsThemAndLeavesNothingBehind) {
  KV_REQUIRE_NETNS();
  KV_REQUIRE_AGENT(kClientAgent);  // the demo's nodes are Clients
  const std::string before = MachineState();

  // As CI runs it: no terminal, nothing on standard input. Its own name keeps
  // it clear of a demo mesh a developer has left running.
  auto ran = util::RunUnchecked({"env", "CI=true", "KALVESTA_DEMO_NAME=kvdemotest", std::string("BUILD_DIR=") + KV_BINARY_DIR,
                                 "timeout", "-s", "TERM", "120", kDemo},
                                {.timeout = 150s});
  ASSERT_TRUE(ran.has_value()) << ran.error().msg;
  const std::string& out = ran->out;
  ASSERT_EQ(ran->exit_code, 0) << out << ran->err;

  const std::string status_a = Part(out, "2");
  EXPECT_NE(status_a.find("Account: demo@acme.test"), std::string::npos) << status_a;
  EXPECT_TRUE(std::regex_search(status_a, std::regex(R"(Tunnels: Running +Internet: Online)"))) << status_a;
  for (const char* peer : {"node-b", "node-c"})
    EXPECT_TRUE(std::regex_search(status_a, std::regex(std::string(peer) + " +" + peer + R"(\.acme\.kv +local\n)")))
        << peer << " missing from\n" << status_a;

  const std::string ping = Part(out, "3");
  EXPECT_NE(ping.find("100.127.0.3 dev kwg0 src 100.127.0.1"), std::string::npos) << ping;
  EXPECT_NE(ping.find("64 bytes from 100.127.0.3: icmp_seq="), std::string::npos) << ping;

  // Each peer's row has an endpoint on the bridge and a handshake seconds ago.
  const std::string wg = Part(out, "4");
  for (const auto& [dns, endpoint] : {std::pair{"node-b", R"(10\.99\.0\.2)"}, std::pair{"node-c", R"(10\.99\.0\.3)"}})
    EXPECT_TRUE(std::regex_search(wg, std::regex(std::string(dns) + R"(\.acme\.kv +100\.127\.0\.\d +)" + endpoint +
                                                 R"(:51820 +\d+s )")))
        << dns << " has no handshake in\n" << wg;

  const auto status_b = nlohmann::json::parse(Part(out, "5"), nullptr, false);
  ASSERT_FALSE(status_b.is_discarded()) << Part(out, "5");
  EXPECT_EQ(status_b.value("account", ""), "demo@acme.test");
  EXPECT_EQ(status_b["node"].value("address", ""), "100.127.0.2");
  ASSERT_EQ(status_b["peers"].size(), 2u) << status_b.dump(2);
  for (const auto& peer : status_b["peers"]) {
    EXPECT_TRUE(peer["last_handshake"].is_string()) << peer.dump();
    EXPECT_EQ(peer.value("marker", ""), "local") << peer.dump();
  }

  EXPECT_EQ(MachineState(), before);
}

}  // namespace
}  // namespace kv::testing
