// Relaying through the mesh: node A reaches host C, which is no member of the
// mesh, through node B, which the central server marks as relay host and
// which has C on a LAN of its own.
#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mesh.h"
#include "support/build_paths.h"

namespace kv::testing {
namespace {

const std::string kFakeSystemctl = std::string(KV_BINARY_DIR) + "/tests/fakes/systemctl/bin";
constexpr const char* kSiteSubnet = "192.168.60.0/24";
constexpr const char* kHostC = "192.168.60.2";

class RelayMesh : public Mesh {
 protected:
  std::string Script() const override {
    return R"({"accounts":[{"id":"acct-a","plan":"Business","dns_label":"acme",
        "users":[{"username":"ann","password":"pw-ann","token":"tok-ann"}]}],
        "nodes":{"beta":{"Relay":true}}})";
  }
  void SetUp() override {
    // This machine has no service manager: the fake one first in PATH
    // records any call in each node's /tmp, and the relay host makes none.
    extra_env_ = {"PATH=" + kFakeSystemctl + ":/usr/sbin:/usr/bin:/sbin:/bin",
                  "KALVESTA_FAKE_SYSTEMD_DIR=/tmp"};
    Mesh::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The relay host has the nftables service installed, not yet started.
    ASSERT_TRUE(b_.node.Write("/etc/systemd/system/nftables.service", "[Unit]\nDescription=nftables\n"));
    ASSERT_TRUE(c_.ok());
    ASSERT_TRUE(util::Run({"ip", "link", "add", "site", "netns", b_.ns.name(), "type", "veth", "peer", "name",
                           "eth0", "netns", c_.name()})
                    .has_value());
    ASSERT_TRUE(b_.ns.Exec({"ip", "addr", "add", "192.168.60.1/24", "dev", "site"}).has_value());
    ASSERT_TRUE(b_.ns.Exec({"ip", "link", "set", "site", "up"}).has_value());
    ASSERT_TRUE(c_.Exec({"ip", "addr", "add", std::string(kHostC) + "/24", "dev", "eth0"}).has_value());
    ASSERT_TRUE(c_.Exec({"ip", "link", "set", "eth0", "up"}).has_value());
    ASSERT_TRUE(c_.Exec({"ip", "link", "set", "lo", "up"}).has_value());
  }
  bool Reaches(const AgentNode& from, const std::string& address) {
    return from.node.ExecUnchecked({"ping", "-c", "1", "-W", "1", address}, {.timeout = 5s})->exit_code == 0;
  }
  nlohmann::json Ruleset(const AgentNode& n) {
    auto listed = n.node.Exec({"nft", "-j", "list", "ruleset"});
    return listed ? nlohmann::json::parse(listed->out, nullptr, false) : nlohmann::json();
  }
  NetNs c_{"hostc"};
};

// The names of the tables, chains and the count of rules of an nft listing.
struct RulesetShape {
  std::vector<std::string> tables, chains;
  int rules = 0;
};
RulesetShape ShapeOf(const nlohmann::json& listing) {
  RulesetShape shape;
  if (!listing.contains("nftables")) return shape;
  for (const auto& item : listing["nftables"]) {
    // Only the relay's own tables: an edge node's port forwarding would
    // keep a table of its own beside them.
    const bool relays = std::ranges::any_of(std::array{"table", "chain", "rule"}, [&](const char* kind) {
      if (!item.contains(kind)) return false;
      const nlohmann::json& entry = item[kind];
      const std::string table = entry.value(std::string(kind) == "table" ? "name" : "table", "");
      return table == "kalvesta_nat" || table == "kalvesta_forward";
    });
    if (!relays) continue;
    if (item.contains("table"))
      shape.tables.push_back(item["table"].value("family", "") + " " + item["table"].value("name", ""));
    if (item.contains("chain"))
      shape.chains.push_back(fmt::format("{} {} {} {} {}", item["chain"].value("table", ""),
                                         item["chain"].value("name", ""), item["chain"].value("type", ""),
                                         item["chain"].value("hook", ""), item["chain"].value("prio", 0)));
    if (item.contains("rule")) ++shape.rules;
  }
  return shape;
}

TEST_F(RelayMesh, ANodeReachesAHostBehindTheRelayHost) {
  ASSERT_NO_FATAL_FAILURE(StartBothAgents());
  for (auto* n : {&a_, &b_}) ASSERT_EQ(Command(*n, {"login", "ann", "pw-ann"})->out, "ann is authenticated\n");

  // B learns that it is a relay host and sets up its tables at a sync.
  ASSERT_TRUE(Poll([&] { return ShapeOf(Ruleset(b_)).tables.size() == 2; }, 30s)) << Log("b.log");
  ASSERT_TRUE(Poll([&] { return a_.Stored().Wireguard.Peers.size() == 1; }, 30s)) << Log("a.log");
  EXPECT_FALSE(Reaches(a_, kHostC));

  const std::string b_dns = b_.Stored().Wireguard.PrivateDNS;
  auto set = Command(a_, {"relay", "set", b_dns, kSiteSubnet});
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->out, fmt::format("Setting relay {0} to {1}\n{0} true\n", b_dns, kSiteSubnet)) << set->err;
  ASSERT_TRUE(Command(a_, {"relay", "enable"}).has_value());
  auto list = Command(a_, {"relay", "list"});
  EXPECT_NE(list->out.find(fmt::format("{:<30}  {:<30}  {:<15}  {:<5}\n", b_dns, kSiteSubnet, kSiteSubnet, "true")),
            std::string::npos)
      << list->out;

  // After a sync A routes the site into the tunnel and C answers.
  EXPECT_TRUE(Poll([&] { return Reaches(a_, kHostC); }, 30s)) << Log("a.log") << Log("b.log");
  EXPECT_NE(a_.node.Exec({"ip", "route", "show", "dev", "kwg0"})->out.find(kSiteSubnet), std::string::npos);

  const RulesetShape shape = ShapeOf(Ruleset(b_));
  EXPECT_EQ(shape.tables, (std::vector<std::string>{"ip kalvesta_nat", "ip kalvesta_forward"}));
  EXPECT_EQ(shape.chains, (std::vector<std::string>{"kalvesta_nat postrouting nat postrouting 100",
                                                    "kalvesta_forward forward filter forward -300"}));
  EXPECT_EQ(shape.rules, 4);
  EXPECT_EQ(b_.node.Exec({"sysctl", "-n", "net.ipv4.ip_forward"})->out, "1\n");

  // With B's agent gone (so no sync sets it up again), "relay uninstall"
  // removes the tables and switches forwarding off.
  ::kill(b_.agent, SIGTERM);
  EXPECT_EQ(TestNode::WaitExit(b_.agent, 20s), 0) << Log("b.log");
  b_.agent = -1;
  auto uninstall = Command(b_, {"relay", "uninstall"});
  ASSERT_TRUE(uninstall.has_value());
  EXPECT_TRUE(ShapeOf(Ruleset(b_)).tables.empty()) << Ruleset(b_).dump();
  EXPECT_EQ(b_.node.Exec({"sysctl", "-n", "net.ipv4.ip_forward"})->out, "0\n");
  auto status = Command(b_, {"relay", "status"});
  EXPECT_NE(status->out.find("Relay Enabled:  false\n"), std::string::npos) << status->out;
  EXPECT_EQ(b_.node.Read("/tmp/calls.log"), "") << "the nftables service was touched";
}

}  // namespace
}  // namespace kv::testing
