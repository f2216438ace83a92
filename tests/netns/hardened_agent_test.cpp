// The agent under the limits of its packaged service unit. This machine's
// PID 1 is no service manager, so unit_limits.sh applies the unit's file
// system protections, capability bounding set, no-new-privileges and umask
// by hand (its head lists what it leaves out). A node under its unit runs the
// program from the node's own /srv, as a package runs /usr/bin/kalvesta (the
// unit hides /home and /root, where a build tree may lie), and finds the
// installation's settings only in its /etc/default/kalvesta: neither the agent
// nor the commands typed in the node get a KALVESTA_ variable.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mesh.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace kv::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kLimits = std::string(KV_SOURCE_DIR) + "/tests/netns/unit_limits.sh";
const std::string kTlsModule = std::string(KV_BINARY_DIR) + "/intern/netwk/libkv_netwk_tls.so";
constexpr const char* kInstalled = "/srv/kalvesta";
constexpr const char* kCentralCa = "/srv/central-ca.pem";
constexpr const char* kSettingsFile = "/etc/default/kalvesta";

std::string ShippedUnit(std::string_view kind) {
  return fmt::format("{}/packaging/units/{}/kalvesta.service", KV_BINARY_DIR, kind);
}

// The bounding set the unit names, as /proc/PID/status writes it, with the
// capabilities' numbers from the kernel's header.
std::string UnitCapabilityMask(std::string_view kind) {
  std::map<std::string, int> numbers;
  std::ifstream header("/usr/include/linux/capability.h");
  static const std::regex define(R"(#define\s+(CAP_[A-Z_]+)\s+(\d+)\s*)");
  std::smatch m;
  for (std::string line; std::getline(header, line);)
    if (std::regex_match(line, m, define)) numbers[m[1]] = std::stoi(m[2]);
  uint64_t mask = 0;
  std::istringstream unit(ReadText(ShippedUnit(kind)));
  for (std::string line; std::getline(unit, line);) {
    if (!line.starts_with("CapabilityBoundingSet=")) continue;
    const std::string names = line.substr(line.find('=') + 1);
    for (std::string_view name : util::SplitFields(names)) {
      const auto number = numbers.find(std::string(name));
      if (number == numbers.end()) ADD_FAILURE() << "unknown capability " << name;
      if (number != numbers.end()) mask |= uint64_t{1} << number->second;
    }
  }
  return fmt::format("{:016x}", mask);
}

// The "Name:\tvalue" lines of /proc/PID/status.
std::map<std::string, std::string> ProcessStatus(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::istringstream status(ReadText(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);)
    if (const size_t colon = line.find(':'); colon != std::string::npos)
      fields[line.substr(0, colon)] = util::TrimSpace(std::string_view(line).substr(colon + 1));
  return fields;
}

class HardenedAgent : public Mesh {
 protected:
  // The program with its HTTPS module beside it, the fake central server's
  // CA, and the settings file, in the node only. The program is bound, not
  // copied: with its debug information it is a few hundred MiB.
  void Install(AgentNode& n, const std::string& program) {
    for (const char* dir : {"/srv", "/etc/default"})
      ASSERT_TRUE(n.node.Exec({"mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", dir}).has_value());
    const std::string module = "/srv/" + std::filesystem::path(kTlsModule).filename().string();
    for (const auto& [from, to] : {std::pair{program, std::string(kInstalled)}, std::pair{kTlsModule, module}})
      ASSERT_TRUE(n.node.Exec({"touch", to}) && n.node.Exec({"mount", "--bind", from, to})) << from;
    ASSERT_TRUE(n.node.Write(kCentralCa, ReadText(ca_.ca_cert)));
    // What Env() gives the plain agents.
    ASSERT_TRUE(n.node.Write(kSettingsFile, fmt::format("KALVESTA_CA_FILE={}\nKALVESTA_INTERNET_PROBES={}/\n",
                                                        kCentralCa, central_->ControlUrl())));
    installed_.insert(&n);
  }

  // The installed agent of the node through the launcher, once it answers.
  void StartUnderUnit(AgentNode& n, std::string_view kind, const std::string& log) {
    n.agent = n.node.Spawn({kLimits, ShippedUnit(kind), kInstalled, "run"}, work_ + "/" + log);
    ASSERT_GT(n.agent, 0);
    ASSERT_TRUE(Poll(
        [&] {
          const auto level = Typed(n, {"loglevel"});
          return level && level->out.starts_with("Log level is 'info'");
        },
        30s))
        << Log(log);
  }

  // A command typed in the node: the installed program, no KALVESTA_ variable.
  util::Result<util::RunOutput> Typed(const AgentNode& n, std::vector<std::string> words) {
    words.insert(words.begin(), {"env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", kInstalled});
    return n.node.ExecUnchecked(words, {.timeout = 30s});
  }

  // The agent holds the unit's capabilities and no more, cannot gain any,
  // was given no KALVESTA_ variable, and its mount namespace refuses a
  // write to /usr while it takes one in /etc/kalvesta.
  void ExpectUnitLimits(const AgentNode& n, std::string_view kind) {
    std::map<std::string, std::string> status = ProcessStatus(n.agent);
    ASSERT_EQ(status["Name"], "kalvesta") << "the launcher did not end in the program";
    const std::string mask = UnitCapabilityMask(kind);
    EXPECT_EQ(status["CapBnd"], mask);
    EXPECT_EQ(status["CapEff"], mask);
    EXPECT_EQ(status["CapInh"], "0000000000000000");
    EXPECT_EQ(status["NoNewPrivs"], "1");
    EXPECT_THAT(ReadText(fmt::format("/proc/{}/environ", n.agent)), Not(HasSubstr("KALVESTA_")));

    const auto in_agent = [&](const std::string& command) {
      return util::RunUnchecked({"nsenter", "-t", std::to_string(n.agent), "-m", "--", "sh", "-c", command});
    };
    const auto usr = in_agent("touch /usr/.kalvesta-unit-probe");
    ASSERT_TRUE(usr.has_value());
    EXPECT_NE(usr->exit_code, 0);
    EXPECT_THAT(usr->err, HasSubstr("Read-only file system"));
    if (usr->exit_code == 0) (void)in_agent("rm -f /usr/.kalvesta-unit-probe");
    EXPECT_EQ(in_agent("touch /etc/kalvesta/.unit-probe && rm /etc/kalvesta/.unit-probe")->exit_code, 0);
  }

  // Both nodes logged in, an installed one by a typed command, and holding
  // each other.
  void LogInBoth() {
    for (const AgentNode* n : {&a_, &b_}) {
      const std::vector<std::string> login{"login", "ann", "pw-ann"};
      const auto done = installed_.contains(n) ? Typed(*n, login) : Command(*n, login);
      EXPECT_EQ(done->out, "ann is authenticated\n") << done->err;
    }
    ASSERT_TRUE(Poll([&] { return a_.Stored().Wireguard.Peers.size() == 1 && b_.Stored().Wireguard.Peers.size() == 1; },
                     60s))
        << Log("a.log") << Log("b.log");
  }

  // a_ reaches the address through kwg0, and routes b_'s mesh address there.
  void ExpectMeshed() {
    const std::string b_mesh = b_.Stored().Wireguard.SecureIP;
    EXPECT_TRUE(Poll([&] { return Pings(a_, b_mesh); }, 30s)) << "no ping across kwg0 to " << b_mesh;
    EXPECT_THAT(a_.node.Exec({"ip", "-4", "route", "show", "dev", "kwg0"})->out, HasSubstr(b_mesh));
  }
  bool Pings(const AgentNode& from, const std::string& address) {
    const auto ping = from.node.ExecUnchecked({"ping", "-c", "1", "-W", "2", "-I", "kwg0", address}, {.timeout = 5s});
    return ping && ping->exit_code == 0;
  }

  // The agent syncs and writes its log; a typed `status` reads the settings
  // file as the agent does: its own internet test reaches the probe address
  // only the file names.
  void ExpectSyncedAndOnline(const AgentNode& n) {
    EXPECT_THAT(n.node.Read("/var/log/kalvesta/kalvesta.log"), HasSubstr("sync - complete - 1 peers"));
    const auto typed = Typed(n, {"status", "--json"});
    ASSERT_TRUE(typed.has_value());
    const nlohmann::json status = nlohmann::json::parse(typed->out, nullptr, false);
    ASSERT_TRUE(status.is_object()) << typed->out << typed->err;
    EXPECT_EQ(status["internet"], "Online");
    EXPECT_EQ(status["account"], "ann");
    EXPECT_EQ(status["tunnel"], "Running");
    EXPECT_EQ(status["last_sync"]["ok"], true) << status.dump();
  }

  // SIGTERM ends the agent under its limits as cleanly as without them: status
  // 0 and the tunnel gone.
  void ExpectCleanStop(AgentNode& n, const std::string& log) {
    ::kill(n.agent, SIGTERM);
    EXPECT_EQ(TestNode::WaitExit(n.agent, 20s), 0) << Log(log);
    n.agent = -1;
    EXPECT_FALSE(n.TunnelUp());
  }

  std::set<const AgentNode*> installed_;
};

// ---------------------------------------------------------------- Client

// Both nodes under the Client unit; b_, which the central server marks as
// relay host, has host C on a LAN of its own.
class HardenedClient : public HardenedAgent {
 protected:
  static constexpr const char* kSiteSubnet = "192.168.60.0/24";
  static constexpr const char* kHostC = "192.168.60.2";

  std::string Script() const override {
    return R"({"accounts":[{"id":"acct-a","plan":"Business","dns_label":"acme",
        "users":[{"username":"ann","password":"pw-ann","token":"tok-ann"}]}],
        "nodes":{"beta":{"Relay":true}}})";
  }
  void SetUp() override {
    HardenedAgent::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(c_.ok());
    ASSERT_TRUE(LinkNamespaces(b_.ns, "192.168.60.1/24", c_, std::string(kHostC) + "/24"));
  }
  NetNs c_{"hostc"};
};

TEST_F(HardenedClient, LogsInMeshesRelaysAndStopsUnderItsUnit) {
  for (auto [n, name] : {std::pair{&a_, "alpha"}, std::pair{&b_, "beta"}}) {
    ASSERT_NO_FATAL_FAILURE(Install(*n, ProgramOf(*n)));
    WriteConfig(*n, name);
  }
  ASSERT_NO_FATAL_FAILURE(StartUnderUnit(a_, "Client", "a.log"));
  ASSERT_NO_FATAL_FAILURE(StartUnderUnit(b_, "Client", "b.log"));
  for (const AgentNode* n : {&a_, &b_}) ExpectUnitLimits(*n, "Client");

  ASSERT_NO_FATAL_FAILURE(LogInBoth());
  ExpectMeshed();
  ExpectSyncedAndOnline(a_);

  // The relay host's tables, made by b_'s agent at a sync; a_ routes the
  // site into the tunnel once told to, and C answers through b_.
  const auto relay_tables = [&] {
    return b_.node.ExecUnchecked({"nft", "list", "table", "ip", "kalvesta_nat"})->exit_code == 0;
  };
  EXPECT_TRUE(Poll(relay_tables, 30s)) << Log("b.log");
  EXPECT_FALSE(Pings(a_, kHostC));
  EXPECT_EQ(Typed(a_, {"relay", "set", b_.Stored().Wireguard.PrivateDNS, kSiteSubnet})->exit_code, 0);
  EXPECT_EQ(Typed(a_, {"relay", "enable"})->exit_code, 0);
  EXPECT_TRUE(Poll([&] { return Pings(a_, kHostC); }, 30s)) << Log("a.log") << Log("b.log");
  EXPECT_THAT(a_.node.Exec({"ip", "-4", "route", "show", "dev", "kwg0"})->out, HasSubstr(kSiteSubnet));

  ExpectCleanStop(a_, "a.log");
}

// ---------------------------------------------------------------- EdgeNode

// a_ is an EdgeNode under its unit, b_ a plain Client peer, and the LAN
// holds a device with a web service:
//
//   b_ ── kwg0 ── a_ (10.77.0.1, site on :88 and :8443) ── LAN ── device 10.77.0.50:8080
//                                                              └── central 10.77.0.254
// The stored LAN network is the device's 10.77.0.48/30, which the scan
// sweeps and the SOCKS service reaches.
class HardenedEdge : public HardenedAgent {
 protected:
  static constexpr const char* kDeviceIP = "10.77.0.50";
  static constexpr int kDevicePort = 8080;

  void SetUp() override {
    agent_program_ = kEdgeAgent;
    b_.program = kClientAgent;  // the mesh peer is a desktop or server
    KV_REQUIRE_AGENT(b_.program);
    HardenedAgent::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(device_.Join(central_ns_));
    ASSERT_GT(device_.node.Spawn({"socat", fmt::format("TCP-LISTEN:{},fork,reuseaddr", kDevicePort),
                                  fmt::format("EXEC:echo device-{}", kDevicePort)},
                                 work_ + "/device.log"),
              0);
  }

  // What b_ reads from the URL, through the SOCKS proxy when one is given;
  // empty when nothing answers.
  std::string ReadFromB(const std::string& url, const std::string& socks = "") {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "5", "--http0.9", url};
    if (!socks.empty()) argv.insert(argv.end(), {"--socks5", socks});
    auto got = b_.node.ExecUnchecked(argv, {.timeout = 10s});
    return got && got->exit_code == 0 ? got->out : "";
  }

  AgentNode device_{"devic", 50};
};

TEST_F(HardenedEdge, ServesScansForwardsAndRelaysUnderItsUnit) {
  ASSERT_NO_FATAL_FAILURE(Install(a_, ProgramOf(a_)));
  WriteConfig(a_, "alpha");
  // Automatic scans off, so the one pass is the test's.
  ASSERT_TRUE(a_.node.Write("/etc/kalvesta/config-edge.json",
                            R"({"Scan": {"Auto": false, "Continuous": false, "OnvifScan": false}})"));
  ASSERT_TRUE(a_.node.Exec({"mkdir", "-p", "/etc/kalvesta/data/networks"}).has_value());
  ASSERT_TRUE(a_.node.Write("/etc/kalvesta/data/networks/10.77.0.48.json",
                            R"({"Name": "10.77.0.48/30", "NetIPMask": "10.77.0.48/30", "NetIP": "10.77.0.48"})"));
  ASSERT_NO_FATAL_FAILURE(StartUnderUnit(a_, "EdgeNode", "a.log"));
  ExpectUnitLimits(a_, "EdgeNode");
  WriteConfig(b_, "beta");
  b_.agent = StartAgent(b_, "b.log");
  ASSERT_TRUE(Poll([&] { return AgentAnswers(b_); }, 30s)) << Log("b.log");

  ASSERT_NO_FATAL_FAILURE(LogInBoth());
  ExpectMeshed();
  ExpectSyncedAndOnline(a_);

  // The site, plainly and over HTTPS with the certificate the agent made.
  ASSERT_TRUE(Poll([&] { return Site("/robots.txt").status == 200; }, 30s)) << Log("a.log");
  TempDir dir;
  std::ofstream(dir.File("site.crt")) << a_.node.Read("/etc/kalvesta/edge-site.crt");
  HttpResult secure;
  central_ns_.Within([&] {
    secure = Fetch({.url = "https://localhost:8443/robots.txt",
                    .ca_file = dir.File("site.crt"),
                    .resolve = {fmt::format("localhost:8443:{}", a_.ip)}});
  });
  EXPECT_EQ(secure.status, 200) << secure.error;

  // One scan pass finds the device and its open port.
  EXPECT_EQ(Typed(a_, {"scan"})->out, "Scanning...\n");
  const std::string record = fmt::format("/etc/kalvesta/data/nodes/{}.json", kDeviceIP);
  const auto scanned = [&] {
    const nlohmann::json node = nlohmann::json::parse(a_.node.Read(record), nullptr, false);
    return node.is_object() && node["Forwards"].size() == 1 && node["Forwards"][0]["PortNum"] == kDevicePort;
  };
  ASSERT_TRUE(Poll(scanned, 90s)) << a_.node.Read(record) << Log("a.log");

  // The site's login, then the scanned port forwarded to the mesh by a rule.
  const SiteSession session = LogInToSite();
  ASSERT_FALSE(session.cookie.empty());
  const HttpResult forwarded = Site(fmt::format("/forward/{}", kDeviceIP),
                                    "action=update&name=cam&notes=&index=0&fwdname=web&srcport=10001&protocol=tcp"
                                    "&method=forward&openas=http&enable=0&csrf=" + session.token,
                                    session.cookie);
  EXPECT_EQ(forwarded.status, 303) << forwarded.body;
  const std::string a_mesh = a_.Stored().Wireguard.SecureIP;
  const std::string device_answer = fmt::format("device-{}\n", kDevicePort);
  EXPECT_TRUE(Poll([&] { return ReadFromB(fmt::format("http://{}:10001/", a_mesh)) == device_answer; }, 20s))
      << Log("a.log");

  // The tools page switches SOCKS on; b_, a mesh user, reaches the device.
  EXPECT_EQ(Site("/tools", "action=socks-start&csrf=" + session.token, session.cookie).status, 303);
  const std::string device_url = fmt::format("http://{}:{}/", kDeviceIP, kDevicePort);
  EXPECT_TRUE(Poll([&] { return ReadFromB(device_url, a_mesh + ":1080") == device_answer; }, 20s)) << Log("a.log");

  // The stop takes the forwarding table away and puts IPv4 forwarding back
  // as the start found it.
  ExpectCleanStop(a_, "a.log");
  EXPECT_NE(a_.node.ExecUnchecked({"nft", "list", "table", "ip", "kalvesta_edge"})->exit_code, 0);
  EXPECT_EQ(a_.node.Exec({"sysctl", "-n", "net.ipv4.ip_forward"})->out, "0\n");
}

}  // namespace
}  // namespace kv::testing
