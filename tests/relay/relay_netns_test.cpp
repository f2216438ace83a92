// The relay operations that touch the kernel, each run by the relay driver
// as a process inside a test node (own network and mount namespaces), then
// checked with independent readers: `nft -j`, `nft --debug=netlink`,
// `sysctl`, `ip route` and the fake systemctl's call log. The machine's
// own forwarding switch and ruleset are compared before and after.
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/models.h"
#include "support/agents.h"
#include "support/build_paths.h"
#include "support/foreign_ruleset.h"
#include "support/node.h"

namespace kv::testing {
namespace {

using nlohmann::json;

const std::string kDriver = std::string(KV_BINARY_DIR) + "/tests/relay/relay_driver";
// The commands of the relay host are the same on both kinds of node.
const std::string kAgent = kClientAgent;
const std::string kFakeSystemctlDir = std::string(KV_BINARY_DIR) + "/tests/fakes/systemctl/bin";
constexpr const char* kSystemdState = "/tmp/systemd";
constexpr const char* kCallLog = "/tmp/systemd/calls.log";
// Where install keeps the forwarding value it found.
constexpr const char* kForwardingRecord = "/etc/kalvesta/relay-ip-forward";

std::string HostForwarding() {
  std::ifstream in("/proc/sys/net/ipv4/ip_forward");
  std::string value;
  in >> value;
  return value;
}

std::string HostRuleset() {
  auto out = util::Run({"nft", "list", "ruleset"});
  return out ? out->out : "unreadable: " + out.error().msg;
}

// One table, chain or rule set as `nft -j list ruleset` shows it.
struct Ruleset {
  std::set<std::pair<std::string, std::string>> tables;  // family, name
  std::map<std::string, json> chains;                     // "table/chain"
  std::map<std::string, std::vector<json>> rules;         // "table/chain": expression lists in order
};

Ruleset ParseRuleset(const std::string& text) {
  Ruleset rs;
  const json doc = json::parse(text);
  for (const json& item : doc.at("nftables")) {
    if (item.contains("table")) {
      rs.tables.emplace(item["table"]["family"], item["table"]["name"]);
    } else if (item.contains("chain")) {
      const json& c = item["chain"];
      rs.chains[c["table"].get<std::string>() + "/" + c["name"].get<std::string>()] = c;
    } else if (item.contains("rule")) {
      const json& r = item["rule"];
      rs.rules[r["table"].get<std::string>() + "/" + r["chain"].get<std::string>()].push_back(r["expr"]);
    }
  }
  return rs;
}

// The virtual machine expressions of each rule of a table, as
// `nft --debug=netlink` prints them ("[ masq ]"), rule by rule.
std::vector<std::vector<std::string>> RawRules(const std::string& text) {
  std::vector<std::vector<std::string>> rules;
  std::istringstream lines(text);
  bool in_rule = false;
  for (std::string line; std::getline(lines, line);) {
    const bool expr = line.starts_with("  [");
    if (expr && !in_rule) rules.emplace_back();
    if (expr) rules.back().push_back(util::TrimSpace(line));
    in_rule = expr;
  }
  return rules;
}

json SourceIn(const std::string& address, int len) {
  return {{"match",
           {{"op", "=="},
            {"left", {{"payload", {{"protocol", "ip"}, {"field", "saddr"}}}}},
            {"right", {{"prefix", {{"addr", address}, {"len", len}}}}}}}};
}
json Interface(const std::string& key, const std::string& name) {
  return {{"match", {{"op", "=="}, {"left", {{"meta", {{"key", key}}}}}, {"right", name}}}};
}
const json kAccept = {{"accept", nullptr}};
const json kMasquerade = {{"masquerade", nullptr}};

models::Peer PeerWith(const std::string& dns, bool relay_host, const std::string& allowed) {
  models::Peer p;
  p.PrivateDNS = dns;
  p.RelayHost = relay_host;
  p.AllowedIPs = allowed;
  return p;
}

// A test node with a LAN interface "lan0" carrying the default route, as on
// a relay host, and the fake systemctl's state folder.
class RelayNode : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_NETNS();
    host_forwarding_ = HostForwarding();
    host_ruleset_ = HostRuleset();
    ASSERT_TRUE(ns_.ok() && node_.ok());
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan0p"},
          {"ip", "addr", "add", "10.99.0.2/24", "dev", "lan0"},
          {"ip", "link", "set", "lan0", "up"},
          {"ip", "link", "set", "lan0p", "up"},
          {"ip", "route", "add", "default", "via", "10.99.0.1", "dev", "lan0"},
          {"mkdir", "-p", kSystemdState}}) {
      ASSERT_TRUE(Node(step)) << fmt::format("{}", fmt::join(step, " "));
    }
    models::Config cfg;
    cfg.Wireguard.AllowedIPs = "100.127.128.0/18";
    WriteConfig(cfg);
  }

  void TearDown() override {
    if (!CanMakeNamespaces()) return;
    EXPECT_EQ(HostForwarding(), host_forwarding_) << "the machine's forwarding switch changed";
    EXPECT_EQ(HostRuleset(), host_ruleset_) << "the machine's ruleset changed";
  }

  bool Node(const std::vector<std::string>& argv) {
    auto out = node_.Exec(argv);
    if (!out) ADD_FAILURE() << out.error().msg;
    return out.has_value();
  }

  void WriteConfig(const models::Config& cfg) {
    ASSERT_TRUE(node_.Write("/etc/kalvesta/config.json", models::ToJSON(cfg, models::Indent::TwoBlanks)));
  }

  // Lays a file with the text over path, inside the node only.
  void Overlay(const std::string& path, const std::string& text) {
    const std::string copy = "/tmp/overlay" + std::to_string(overlays_++);
    ASSERT_TRUE(node_.Write(copy, text));
    ASSERT_TRUE(Node({"mount", "--bind", copy, path}));
  }

  // The driver in the node with the fake systemctl first in PATH.
  util::RunOutput Drive(std::vector<std::string> args) { return RunInNode(kDriver, std::move(args)); }
  // The agent program's command line, the same way (as root: no sudo).
  util::RunOutput Kalvesta(std::vector<std::string> words) { return RunInNode(kAgent, std::move(words)); }

  util::RunOutput RunInNode(const std::string& program, std::vector<std::string> args) {
    const std::string path = "PATH=" + kFakeSystemctlDir + ":/usr/sbin:/usr/bin:/sbin:/bin";
    args.insert(args.begin(), {"env", "-u", "INVOCATION_ID", path,
                               std::string("KALVESTA_FAKE_SYSTEMD_DIR=") + kSystemdState, program});
    auto out = node_.ExecUnchecked(args, {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(out.has_value()) << out.error().msg;
    return out.value_or(util::RunOutput{.exit_code = -1});
  }

  Ruleset NodeRuleset() {
    auto out = node_.Exec({"nft", "-j", "list", "ruleset"});
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().msg);
    return out ? ParseRuleset(out->out) : Ruleset{};
  }

  std::vector<std::vector<std::string>> NodeRawRules(const std::string& table) {
    auto out = node_.Exec({"nft", "--debug=netlink", "list", "table", "ip", table});
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().msg);
    return out ? RawRules(out->out) : std::vector<std::vector<std::string>>{};
  }

  std::string Forwarding() {
    auto out = node_.Exec({"sysctl", "-n", "net.ipv4.ip_forward"});
    return out ? util::TrimSpace(out->out) : "unreadable";
  }

  std::vector<std::string> TunnelRoutes() {
    std::vector<std::string> routes;
    auto out = node_.Exec({"ip", "-4", "route", "show", "dev", "kwg0"});
    std::istringstream lines(out ? out->out : "");
    for (std::string line; std::getline(lines, line);) {
      const auto words = util::SplitFields(line);
      if (!words.empty()) routes.emplace_back(words.front());
    }
    std::ranges::sort(routes);
    return routes;
  }

  NetNs ns_{"relay"};
  TestNode node_{ns_};
  std::string host_forwarding_, host_ruleset_;
  int overlays_ = 0;
};

const std::set<std::pair<std::string, std::string>> kOurTables{{"ip", "kalvesta_nat"}, {"ip", "kalvesta_forward"}};

// ---------------------------------------------------------------- NAT tables

using RelayNat = RelayNode;

TEST_F(RelayNat, BuildsTheTwoTablesExactly) {
  EXPECT_EQ(Drive({"configured"}).out, "false\n");
  const auto set = Drive({"setup-nat"});
  ASSERT_EQ(set.exit_code, 0) << set.out << set.err;

  const Ruleset rs = NodeRuleset();
  EXPECT_EQ(rs.tables, kOurTables);
  ASSERT_EQ(rs.chains.size(), 2u);
  const json& nat = rs.chains.at("kalvesta_nat/postrouting");
  EXPECT_EQ(nat["type"], "nat");
  EXPECT_EQ(nat["hook"], "postrouting");
  EXPECT_EQ(nat["prio"], 100);
  EXPECT_EQ(nat["policy"], "accept");  // the kernel's default
  const json& fwd = rs.chains.at("kalvesta_forward/forward");
  EXPECT_EQ(fwd["type"], "filter");
  EXPECT_EQ(fwd["hook"], "forward");
  EXPECT_EQ(fwd["prio"], -300);
  EXPECT_EQ(fwd["policy"], "accept");

  EXPECT_EQ(rs.rules.at("kalvesta_nat/postrouting"), (std::vector<json>{{SourceIn("100.127.128.0", 18), kMasquerade}}));
  EXPECT_EQ(rs.rules.at("kalvesta_forward/forward"),
            (std::vector<json>{
                {SourceIn("100.127.128.0", 18), Interface("oifname", "lan0"), kAccept},
                {Interface("iifname", "kwg0"), Interface("oifname", "lan0"), kAccept},
                {Interface("iifname", "lan0"), Interface("oifname", "kwg0"), kAccept},
            }));

  // The expressions themselves: names compared with one zero byte after
  // them (two words printed, not the four of a padded name).
  const std::vector<std::string> source{"[ payload load 4b @ network header + 12 => reg 1 ]",
                                        "[ bitwise reg 1 = ( reg 1 & 0x00c0ffff ) ^ 0x00000000 ]",
                                        "[ cmp eq reg 1 0x00807f64 ]"};
  const std::string kwg0 = "[ cmp eq reg 1 0x3067776b 0x00000000 ]";
  const std::string lan0 = "[ cmp eq reg 1 0x306e616c 0x00000000 ]";
  const std::string accept = "[ immediate reg 0 accept ]";
  auto with = [](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  EXPECT_EQ(NodeRawRules("kalvesta_nat"), (std::vector<std::vector<std::string>>{with(source, {"[ masq ]"})}));
  EXPECT_EQ(NodeRawRules("kalvesta_forward"),
            (std::vector<std::vector<std::string>>{
                with(source, {"[ meta load oifname => reg 1 ]", lan0, accept}),
                {"[ meta load iifname => reg 1 ]", kwg0, "[ meta load oifname => reg 1 ]", lan0, accept},
                {"[ meta load iifname => reg 1 ]", lan0, "[ meta load oifname => reg 1 ]", kwg0, accept},
            }));
  EXPECT_EQ(Drive({"configured"}).out, "true\n");
}

TEST_F(RelayNat, OnlyTheMaskFollowsTheConfiguredNetwork) {
  models::Config cfg;
  cfg.Wireguard.AllowedIPs = "10.20.0.0/16";
  WriteConfig(cfg);
  ASSERT_EQ(Drive({"setup-nat"}).exit_code, 0);
  const Ruleset rs = NodeRuleset();
  EXPECT_EQ(rs.rules.at("kalvesta_nat/postrouting").at(0).at(0), SourceIn("10.20.0.0", 16));
  // The forward rule keeps the fixed mesh address under the configured mask.
  EXPECT_EQ(rs.rules.at("kalvesta_forward/forward").at(0).at(0), SourceIn("100.127.128.0", 16));
}

TEST_F(RelayNat, UnusableNetworkCreatesNothing) {
  for (const std::string allowed : {"", "100.127.128.0", "fd00::/64"}) {
    SCOPED_TRACE(allowed);
    models::Config cfg;
    cfg.Wireguard.AllowedIPs = allowed;
    WriteConfig(cfg);
    const auto set = Drive({"setup-nat"});
    EXPECT_EQ(set.exit_code, 1);
    EXPECT_TRUE(set.out.starts_with("Error: ")) << set.out;
    EXPECT_TRUE(NodeRuleset().tables.empty());
  }
}

TEST_F(RelayNat, TeardownLeavesOtherTablesAlone) {
  ASSERT_EQ(Drive({"setup-nat"}).exit_code, 0);
  // Same name in another family, and another name in the same family.
  ASSERT_TRUE(Node({"nft", "add", "table", "inet", "kalvesta_nat"}));
  ASSERT_TRUE(Node({"nft", "add", "table", "ip", "keep_me"}));

  const auto down = Drive({"teardown"});
  ASSERT_EQ(down.exit_code, 0) << down.out;
  const std::set<std::pair<std::string, std::string>> others{{"inet", "kalvesta_nat"}, {"ip", "keep_me"}};
  EXPECT_EQ(NodeRuleset().tables, others);
  EXPECT_EQ(Drive({"configured"}).out, "false\n");  // an inet table of the name does not count
  EXPECT_EQ(Drive({"teardown"}).exit_code, 0);       // nothing left to delete
  EXPECT_EQ(NodeRuleset().tables, others);
}

// ---------------------------------------------------------------- relay host switch

// A host with the nftables service installed but stopped, whose own
// ruleset holds a table of its administrator's: the relay host never calls
// the service manager (starting that service loads a file that flushes every
// table) and never changes the foreign table.
class RelayHost : public RelayNode {
 protected:
  void SetUp() override {
    RelayNode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(node_.Write("/etc/systemd/system/nftables.service", "[Unit]\nDescription=nftables\n"));
    Overlay("/etc/nftables.conf", "flush ruleset\ntable inet filter {\n}\n");
    ASSERT_TRUE(node_.Write("/tmp/foreign.nft",
                            "table inet admin {\n"
                            "  chain input { type filter hook input priority 0; policy accept; tcp dport 22 accept; }\n"
                            "  chain forward { type filter hook forward priority 0; policy accept; ip saddr 10.99.0.0/24 accept; }\n"
                            "}\n"));
    ASSERT_TRUE(Node({"nft", "-f", "/tmp/foreign.nft"}));
    foreign_ = ForeignTables();
  }
  void TearDown() override {
    if (!IsSkipped() && CanMakeNamespaces()) {
      EXPECT_EQ(Calls(), "") << "the service manager was called";
      EXPECT_EQ(ForeignTables(), foreign_) << "a table that is not ours changed";
    }
    RelayNode::TearDown();
  }
  std::string Calls() { return node_.Read(kCallLog); }
  bool RecordExists() { return node_.ExecUnchecked({"test", "-e", kForwardingRecord})->exit_code == 0; }

  // The ruleset as nft lists it, without our tables.
  std::string ForeignTables() {
    auto out = node_.Exec({"nft", "-j", "list", "ruleset"});
    return out ? ForeignRuleset(out->out, {"kalvesta_nat", "kalvesta_forward"}) : "unreadable";
  }

  std::string foreign_;
};

TEST_F(RelayHost, EnableSwitchesForwardingAndBuildsTablesWithoutTheService) {
  ASSERT_EQ(Forwarding(), "0");
  const auto on = Drive({"enable"});
  EXPECT_EQ(Forwarding(), "1");
  for (const char* line : {"Starting NAT masquerading", "IP forwarding is enabled: true", "nftables is installed: true",
                           "nftables is running: true", "Kalvesta NAT is not configured."}) {
    EXPECT_NE(on.err.find(line), std::string::npos) << line << "\n" << on.err;
  }
  EXPECT_EQ(NodeRuleset().tables.size(), kOurTables.size() + 1);

  // With the tables present, enabling again does nothing at all.
  const auto again = Drive({"enable"});
  EXPECT_EQ(again.out + again.err, "");

  const auto off = Drive({"disable"});
  EXPECT_NE(off.err.find("Wireguard NAT is configured."), std::string::npos) << off.err;
  EXPECT_EQ(Forwarding(), "0");

  // Without the tables, disabling leaves forwarding as it is.
  ASSERT_TRUE(Node({"sysctl", "-w", "net.ipv4.ip_forward=1"}));
  const auto idle = Drive({"disable"});
  EXPECT_EQ(idle.out + idle.err, "");
  EXPECT_EQ(Forwarding(), "1");
}

// Install keeps the forwarding value it found beside the configuration, and
// uninstall puts it back: a host that forwarded before goes on forwarding.
TEST_F(RelayHost, UninstallRestoresTheForwardingFoundBeforeInstall) {
  for (const std::string before : {"0", "1"}) {
    SCOPED_TRACE("forwarding before: " + before);
    ASSERT_TRUE(Node({"sysctl", "-w", "net.ipv4.ip_forward=" + before}));
    const auto on = Drive({"setup-relay", "on"});
    EXPECT_EQ(on.exit_code, 0) << on.out << on.err;
    EXPECT_TRUE(std::ranges::includes(NodeRuleset().tables, kOurTables));
    EXPECT_EQ(Forwarding(), "1");
    EXPECT_EQ(node_.Read(kForwardingRecord), before + "\n");

    // A second install (as every sync of a relay host does) keeps the first value.
    EXPECT_EQ(Drive({"setup-relay", "on"}).exit_code, 0);
    EXPECT_EQ(node_.Read(kForwardingRecord), before + "\n");

    const auto off = Drive({"setup-relay", "off"});
    EXPECT_EQ(off.exit_code, 0) << off.out << off.err;
    EXPECT_EQ(Forwarding(), before);
    EXPECT_FALSE(std::ranges::includes(NodeRuleset().tables, kOurTables));
    EXPECT_FALSE(RecordExists());
  }
}

// Without a value kept at install, uninstall removes the tables and leaves
// forwarding as it finds it, and says so.
TEST_F(RelayHost, UninstallWithoutAKeptValueLeavesForwardingAlone) {
  ASSERT_EQ(Drive({"setup-nat"}).exit_code, 0);
  ASSERT_TRUE(Node({"sysctl", "-w", "net.ipv4.ip_forward=1"}));
  const auto off = Drive({"setup-relay", "off"});
  EXPECT_EQ(off.exit_code, 0) << off.out << off.err;
  EXPECT_NE(off.out.find("IP forwarding left on"), std::string::npos) << off.out;
  EXPECT_EQ(Forwarding(), "1");
}

// The edge node's port forwarding needs forwarding too: while its table is
// there, uninstalling the relay leaves forwarding on and the value kept for
// the edge node to put back.
TEST_F(RelayHost, UninstallLeavesForwardingOnWhileTheEdgeNodeUsesIt) {
  ASSERT_TRUE(Node({"nft", "add", "table", "ip", "kalvesta_edge"}));
  ASSERT_EQ(Drive({"setup-relay", "on"}).exit_code, 0);
  EXPECT_EQ(Forwarding(), "1");
  const auto off = Drive({"setup-relay", "off"});
  EXPECT_EQ(off.exit_code, 0) << off.out << off.err;
  EXPECT_NE(off.out.find("IP forwarding left on: the edge node's port forwarding still uses it"), std::string::npos)
      << off.out;
  EXPECT_EQ(Forwarding(), "1");
  EXPECT_EQ(node_.Read(kForwardingRecord), "0\n");
  ASSERT_TRUE(Node({"nft", "delete", "table", "ip", "kalvesta_edge"}));
}

// A failing install says why, ends with status 1 and undoes what it did:
// forwarding back as found, no tables, no kept value.
TEST_F(RelayHost, FailedInstallIsReportedAndUndone) {
  WriteConfig(models::Config{});  // no mesh network to masquerade
  for (const std::string before : {"0", "1"}) {
    SCOPED_TRACE("forwarding before: " + before);
    ASSERT_TRUE(Node({"sysctl", "-w", "net.ipv4.ip_forward=" + before}));
    const auto on = Drive({"setup-relay", "on"});
    EXPECT_EQ(on.exit_code, 1) << on.out << on.err;
    const auto error = on.out.find("error: ");
    EXPECT_NE(error, std::string::npos) << on.out;
    EXPECT_NE(on.out.find("cannot make the nftables tables", error), std::string::npos) << on.out;
    EXPECT_EQ(Forwarding(), before);
    if (before == "0") {
      EXPECT_NE(on.out.find("IP forwarding switched back off"), std::string::npos) << on.out;
    }
    EXPECT_FALSE(std::ranges::includes(NodeRuleset().tables, kOurTables));
    EXPECT_FALSE(RecordExists());
  }
}

// The command line's words: each step on standard output; a failure as one
// line on standard error and status 1.
TEST_F(RelayHost, InstallAndUninstallCommandsSayWhatTheyDidAndWhatFailed) {
  KV_REQUIRE_AGENT(kAgent);
  models::Config mesh;
  mesh.Wireguard.AllowedIPs = "100.127.128.0/18";
  WriteConfig(models::Config{});
  const auto failed = Kalvesta({"relay", "install"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(failed.err.starts_with("relay install: cannot make the nftables tables ")) << failed.err;
  EXPECT_EQ(std::ranges::count(failed.err, '\n'), 1) << failed.err;
  for (const char* line : {"IP forwarding switched on\n", "IP forwarding switched back off\n"})
    EXPECT_NE(failed.out.find(line), std::string::npos) << line << failed.out;
  EXPECT_EQ(Forwarding(), "0");
  EXPECT_FALSE(RecordExists());

  WriteConfig(mesh);
  const auto on = Kalvesta({"relay", "install"});
  EXPECT_EQ(on.exit_code, 0) << on.err;
  EXPECT_TRUE(on.out.ends_with("IP forwarding switched on\nMade the nftables tables kalvesta_nat and kalvesta_forward\n"))
      << on.out;
  EXPECT_EQ(Forwarding(), "1");
  EXPECT_TRUE(Kalvesta({"relay", "install"}).out.ends_with("Nothing to do: this host relays already\n"));

  const auto off = Kalvesta({"relay", "uninstall"});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_TRUE(off.out.ends_with("Removed the nftables tables kalvesta_nat and kalvesta_forward\n"
                                "IP forwarding switched back off, as found at install\n"))
      << off.out;
  EXPECT_EQ(Forwarding(), "0");
  EXPECT_TRUE(Kalvesta({"relay", "uninstall"}).out.ends_with("Nothing to do: this host does not relay\n"));
}

TEST_F(RelayHost, SetupRelayTellsTheAgentAndStatusFollows) {
  EXPECT_EQ(Drive({"status"}).out,
            "Relay Enabled:  false\nIP Forwarding Enabled:  false\n"
            "Nftables Installed:  true\nNftables Running:  true\n");

  const auto on = Drive({"setup-relay", "on"});
  EXPECT_TRUE(on.out.starts_with("sent Daemon.SetRelay\n  true\n")) << on.out;
  EXPECT_TRUE(std::ranges::includes(NodeRuleset().tables, kOurTables));
  EXPECT_EQ(Drive({"status"}).out,
            "Relay Enabled:  true\nIP Forwarding Enabled:  true\n"
            "Nftables Installed:  true\nNftables Running:  true\n");

  const auto off = Drive({"setup-relay", "off"});
  EXPECT_TRUE(off.out.starts_with("sent Daemon.SetRelay\n  false\n")) << off.out;
  EXPECT_FALSE(std::ranges::includes(NodeRuleset().tables, kOurTables));
  EXPECT_EQ(Forwarding(), "0");
}

// ---------------------------------------------------------------- relay routes

class RelayRoutes : public RelayNode {
 protected:
  void SetUp() override {
    RelayNode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A stand-in for the tunnel interface: only its name and routes matter.
    ASSERT_TRUE(Node({"ip", "link", "add", "kwg0", "type", "veth", "peer", "name", "kwg0p"}));
    ASSERT_TRUE(Node({"ip", "link", "set", "kwg0", "up"}));
    ASSERT_TRUE(Node({"ip", "link", "set", "kwg0p", "up"}));
  }
  void AddRoute(const std::string& destination) {
    ASSERT_TRUE(Node({"ip", "route", "add", destination, "dev", "kwg0"}));
  }
};

TEST_F(RelayRoutes, FollowTheRelayList) {
  AddRoute("10.30.0.0/24");
  models::Config cfg;
  cfg.Wireguard.Relays = {{"relay-a.kv", "10.20.0.0/24", "10.20.0.0/24", true},
                          {"relay-a.kv", "10.30.0.0/24", "10.30.0.0/24", false},
                          {"relay-a.kv", "10.40.0.0/24", "10.40.0.0/24", false}};
  WriteConfig(cfg);
  Drive({"routes"});
  EXPECT_EQ(TunnelRoutes(), (std::vector<std::string>{"10.20.0.0/24"}));

  cfg.Wireguard.Relays[0].Active = false;
  cfg.Wireguard.Relays[1].Active = true;
  WriteConfig(cfg);
  Drive({"routes"});
  EXPECT_EQ(TunnelRoutes(), (std::vector<std::string>{"10.30.0.0/24"}));
}

TEST_F(RelayRoutes, CleanupDeletesRoutesNoPeerNames) {
  AddRoute("10.9.0.0/24");
  AddRoute("10.66.0.0/24");
  models::Config cfg;
  cfg.Wireguard.Servers = {PeerWith("hub.kv", false, "100.127.0.0/16")};
  cfg.Wireguard.Peers = {PeerWith("b.kv", false, "100.127.0.2/32,10.9.0.0/24")};
  WriteConfig(cfg);

  // Only what it removed comes back: the keep set and the listing are its own.
  const auto clean = Drive({"cleanup"});
  EXPECT_EQ(clean.out, "removed 10.66.0.0/24\n");
  EXPECT_EQ(TunnelRoutes(), (std::vector<std::string>{"10.9.0.0/24", "100.127.0.0/16"}));
  EXPECT_EQ(Drive({"cleanup"}).out, "");
}

TEST_F(RelayRoutes, CleanupWithoutHubDoesNothing) {
  AddRoute("10.66.0.0/24");
  const auto clean = Drive({"cleanup"});
  EXPECT_EQ(clean.out, "");
  EXPECT_EQ(TunnelRoutes(), (std::vector<std::string>{"10.66.0.0/24"}));
}

// ---------------------------------------------------------------- host names

// Names come from the node's own hosts file; the resolver is limited to it,
// so no lookup can leave for a name server.
class RelayNames : public RelayNode {
 protected:
  void SetUp() override {
    RelayNode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Overlay("/etc/nsswitch.conf", "hosts: files\n");
    Overlay("/etc/hosts", "127.0.0.1 localhost\n10.50.0.1 cam.site\n10.50.0.2 cam.site\n");
  }
};

TEST_F(RelayNames, HostNameWithTwoAddressesGivesTwoRecords) {
  EXPECT_EQ(Drive({"resolve", "cam.site"}).out, "10.50.0.1/32\n10.50.0.2/32\n");
  const auto missing = Drive({"resolve", "nosuch.site"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Failed to resolve hostname: lookup nosuch.site"), std::string::npos) << missing.err;

  models::Config cfg;
  cfg.Wireguard.Peers = {PeerWith("relay-a.kv", true, "100.127.0.2/32")};
  WriteConfig(cfg);
  const auto add = Drive({"add", "relay-a.kv", "cam.site", "nosuch.site", "http://cam.site:8554/live"});
  EXPECT_EQ(add.out,
            "relay-a.kv true\n"
            "Error: nosuch.site is not a valid destination\n"
            "sent Daemon.SetRelays\n"
            "  relay-a.kv|cam.site|10.50.0.1/32|true\n"
            "  relay-a.kv|cam.site|10.50.0.2/32|true\n"
            "  relay-a.kv|cam.site|10.50.0.1/32|true\n"
            "  relay-a.kv|cam.site|10.50.0.2/32|true\n");
}

}  // namespace
}  // namespace kv::testing
