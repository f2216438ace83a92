// The agent programs of the two node types: the EdgeNode program starts the
// edge node (device store, web site on port 88, the "check" and "scan"
// commands), the Client program none of it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <regex>

#include "common/common.h"
#include "config/config.h"
#include "mesh.h"
#include "rpcclient/rpcclient.h"
#include "support/build_paths.h"
#include "support/foreign_ruleset.h"

namespace kv::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class EdgeProgram : public Mesh {
 protected:
  EdgeProgram() { agent_program_ = kEdgeAgent; }

  // A GET or POST to the node's web site from the LAN side.
  HttpResult Site(const std::string& path, int port = 88, const std::string& cookie = "",
                  const std::string& form = "") {
    HttpRequest request{.method = form.empty() ? "GET" : "POST",
                        .url = fmt::format("http://{}:{}{}", a_.ip, port, path),
                        .body = form};
    if (!cookie.empty()) request.headers.push_back("Cookie: " + cookie);
    HttpResult result;
    central_ns_.Within([&] { result = Fetch(request); });
    return result;
  }
  bool SiteAnswers(int port) { return Site("/robots.txt", port).status == 200; }
  bool SiteRefused(int port) { return Site("/robots.txt", port).code == CURLE_COULDNT_CONNECT; }

  // The edge settings the agent finds; automatic scans are off unless a test
  // asks for them, since a pass sweeps the whole test LAN.
  void WriteEdgeConfig(bool scan_auto) {
    ASSERT_TRUE(a_.node.Write("/etc/kalvesta/config-edge.json",
                              fmt::format(R"({{"Scan": {{"Auto": {}, "Continuous": false, "OnvifScan": false}}}})",
                                          scan_auto)));
  }
  void StartAgent(bool scan_auto = false) {
    WriteConfig(a_, "alpha");
    ASSERT_NO_FATAL_FAILURE(WriteEdgeConfig(scan_auto));
    a_.agent = Mesh::StartAgent(a_, "a.log");
    ASSERT_TRUE(Poll([&] { return AgentAnswers(a_); }, 20s)) << Log("a.log");
  }
  void RestartAgent() {
    ::kill(a_.agent, SIGKILL);
    TestNode::WaitExit(a_.agent, 5s);
    a_.agent = Mesh::StartAgent(a_, "a2.log");
    ASSERT_TRUE(Poll([&] { return AgentAnswers(a_); }, 20s)) << Log("a2.log");
  }
  // Calls a Daemon method on the node's agent as root.
  util::Status CallAgent(const std::string& method, const common::ValueMap& args) {
    rpcclient::RPCClient rpc;
    auto reply = rpc.ElevateCall(method, args, a_.node.HostPath(config::AgentSocket()));
    if (!reply) return std::unexpected(reply.error());
    return {};
  }
  std::string AgentLog() { return a_.node.Read("/var/log/kalvesta/kalvesta.log"); }
};

// Everything the EdgeNode program would start by now, with the same
// commands; the Client program has none of it.
class ClientProgram : public EdgeProgram {
 protected:
  ClientProgram() { agent_program_ = kClientAgent; }
};

TEST_F(ClientProgram, RunsNoEdgeNode) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  auto check = Command(a_, {"check"});
  auto scan = Command(a_, {"scan"});
  ASSERT_TRUE(check && scan);
  std::this_thread::sleep_for(2s);  // what an edge node would have started by now
  EXPECT_TRUE(SiteRefused(88));
  EXPECT_NE(a_.node.ExecUnchecked({"test", "-d", "/etc/kalvesta/data"})->exit_code, 0);
  EXPECT_EQ(check->out, "This command is not supported on this version.\n");
  EXPECT_EQ(scan->out, "This command is not supported on this version.\n");
}

TEST_F(EdgeProgram, RunsTheEdgeNodeWithItsChecksAndScans) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  // The kernel modules are the fake kmod tools' (tests/fakes/kmod), which
  // offer every module nftables forwarding loads.
  ASSERT_TRUE(a_.node.Exec({"mkdir", "/tmp/kmod"}).has_value());
  ASSERT_TRUE(a_.node.Write("/tmp/kmod/available", "nft_nat\nnft_log\nnft_ct\nnft_masq\nnft_chain_nat\n"));
  extra_env_.insert(extra_env_.end(), {"KALVESTA_FAKE_KMOD_DIR=/tmp/kmod",
                                       fmt::format("PATH={}/tests/fakes/kmod/bin:{}", KV_SOURCE_DIR, std::getenv("PATH"))});
  auto check = Command(a_, {"check"});
  auto scan = Command(a_, {"scan"});
  ASSERT_TRUE(check && scan);
  ASSERT_TRUE(Poll([&] { return SiteAnswers(88); }, 30s)) << AgentLog();
  EXPECT_TRUE(a_.node.ExecUnchecked({"test", "-d", "/etc/kalvesta/data"})->exit_code == 0);
  EXPECT_THAT(AgentLog(), HasSubstr("Starting Edge Node Server"));
  EXPECT_EQ(check->out, "WireGuard is available\nnftables is available\nnmap is available\nkernel is okay\n");
  EXPECT_EQ(a_.node.Read("/tmp/kmod/loaded"), "nft_nat\nnft_log\nnft_ct\nnft_masq\nnft_chain_nat\n");
  EXPECT_EQ(scan->out, "Scanning...\n");
  // The pass found the node's own network first.
  EXPECT_TRUE(Poll([&] { return !a_.node.Read("/etc/kalvesta/data/networks/10.77.0.0.json").empty(); }, 10s));
  // Port forwarding needs IPv4 forwarding, which the start-up switched on
  // (a relay installed later finds it on and leaves it so at uninstall).
  EXPECT_EQ(a_.node.Exec({"sysctl", "-n", "net.ipv4.ip_forward"})->out, "1\n");
  const HttpResult status = Site("/status");
  EXPECT_EQ(status.status, 303);
  EXPECT_EQ(status.Header("Location"), "/login");
}

// The web site of the EdgeNode program.
class EdgeSite : public EdgeProgram {
 protected:
  // Runs a script of tests/browser/edge with node: Debian's Chromium, driven
  // by playwright-core, entered into the LAN namespace by a wrapper, against
  // the site of the node's real agent. The script's checks decide its exit.
  util::Result<util::RunOutput> Browse(const std::string& script, const std::vector<std::string>& script_env) {
    const std::string wrapper = work_ + "/chromium-in-lan";
    std::ofstream(wrapper) << fmt::format("#!/bin/sh\nexec ip netns exec {} chromium \"$@\"\n", central_ns_.name());
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    std::vector<std::string> argv{"env", "KALVESTA_PASSWORD=pw-ann", "KALVESTA_CHROMIUM=" + wrapper,
                                  std::string("KALVESTA_SCREENSHOT_DIR=") + KV_BINARY_DIR + "/test-artifacts/edge-agent"};
    argv.insert(argv.end(), script_env.begin(), script_env.end());
    argv.insert(argv.end(), {KV_NODE_PROGRAM, std::string(KV_SOURCE_DIR) + "/tests/browser/edge/" + script});
    return util::RunUnchecked(argv, {.timeout = 180s});
  }
  static bool HasNode() { return !std::string(KV_NODE_PROGRAM).empty(); }

  // "name=value" of the cookie the answer sets.
  static std::string CookieOf(const HttpResult& answer) {
    const std::string set_cookie = answer.Header("Set-Cookie");
    return set_cookie.substr(0, set_cookie.find(';'));
  }
  // The login form as a LAN browser sends it: the login page fetched first
  // for its cookie and form token, the post from the site's own origin.
  HttpResult PostLogin(const std::string& user, const std::string& password) {
    const HttpResult page = Site("/login");
    static const std::regex token_field(R"re(name="csrf" value="([^"]*)")re");
    std::smatch token;
    std::regex_search(page.body, token, token_field);
    HttpRequest post{.method = "POST",
                     .url = fmt::format("http://{}:88/login", a_.ip),
                     .body = fmt::format("username={}&password={}&action=save&csrf={}", user, password,
                                         token.empty() ? "" : token[1].str()),
                     .headers = {"Cookie: " + CookieOf(page),
                                 fmt::format("Origin: http://{}:88", a_.ip)}};
    HttpResult result;
    central_ns_.Within([&] { result = Fetch(post); });
    return result;
  }
  // The edge site's checks the central server has seen.
  size_t CentralSiteChecks() {
    std::string requests;
    central_ns_.Within([&] { requests = Fetch({.url = central_->ControlUrl() + "/fake/requests"}).body; });
    const std::string_view check = R"(\"AuthOnly\":true)";
    size_t count = 0;
    for (size_t at = requests.find(check); at != std::string::npos; at = requests.find(check, at + 1)) ++count;
    return count;
  }
};

TEST_F(EdgeSite, SetHTTPPortMovesTheSiteUntilTheAgentRestarts) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(Poll([&] { return SiteAnswers(88); }, 30s)) << AgentLog();

  ASSERT_TRUE(CallAgent("Daemon.SetHTTPPort", {{"Port", std::string("8088")}}).has_value());
  EXPECT_TRUE(Poll([&] { return SiteAnswers(8088); }, 5s));
  EXPECT_TRUE(SiteRefused(88));
  // A port that is not a text moves nothing and is no failure.
  EXPECT_TRUE(CallAgent("Daemon.SetHTTPPort", {{"Port", int64_t{9000}}}).has_value());
  EXPECT_TRUE(SiteAnswers(8088));

  ASSERT_NO_FATAL_FAILURE(RestartAgent());
  EXPECT_TRUE(Poll([&] { return SiteAnswers(88); }, 30s)) << Log("a2.log");
  EXPECT_TRUE(SiteRefused(8088));
}

TEST_F(EdgeSite, LogsInThroughTheAgentAndTheCentralServer) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(Command(a_, {"login", "ann", "pw-ann"}).has_value());
  ASSERT_TRUE(Poll([&] { return SiteAnswers(88); }, 30s)) << AgentLog();

  const HttpResult wrong = PostLogin("Ann", "wrong");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_THAT(wrong.body, HasSubstr("Wrong user name or password."));

  const HttpResult right = PostLogin("Ann", "pw-ann");
  EXPECT_EQ(right.status, 303);
  EXPECT_EQ(right.Header("Location"), "/status");
  const std::string set_cookie = right.Header("Set-Cookie");
  ASSERT_THAT(set_cookie, StartsWith("user-session="));
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  const HttpResult page = Site("/status", 88, cookie);
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Ann"));  // the user in the navigation bar, title case

  // The central server saw the account and the role of the check.
  std::string requests;
  central_ns_.Within([&] { requests = Fetch({.url = central_->ControlUrl() + "/fake/requests"}).body; });
  EXPECT_THAT(requests, HasSubstr(R"(\"Role\":\"Tech\")"));
  EXPECT_THAT(requests, HasSubstr(R"(\"AuthOnly\":true)"));
}

// The real agent's site refuses a name that is not the node's (a DNS
// rebinding page reaches nothing) whatever the cookie, and posts from pages
// of other sites even with the right token.
TEST_F(EdgeSite, ForeignHostNamesAndOtherSitesReachNothing) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(Command(a_, {"login", "ann", "pw-ann"}).has_value());
  ASSERT_TRUE(Poll([&] { return SiteAnswers(88); }, 30s)) << AgentLog();
  const std::string cookie = CookieOf(PostLogin("ann", "pw-ann"));
  ASSERT_THAT(cookie, StartsWith("user-session="));
  const std::string page = Site("/tools", 88, cookie).body;
  std::smatch token;
  ASSERT_TRUE(std::regex_search(page, token, std::regex(R"re(name="csrf" value="([^"]+)")re")));
  const auto ask = [&](const std::string& path, std::vector<std::string> headers, const std::string& form = "") {
    headers.push_back("Cookie: " + cookie);
    HttpRequest request{.method = form.empty() ? "GET" : "POST",
                        .url = fmt::format("http://{}:88{}", a_.ip, path),
                        .body = form,
                        .headers = headers};
    HttpResult result;
    central_ns_.Within([&] { result = Fetch(request); });
    return result;
  };
  for (const std::string host : {"evil.example", "evil.example:88"}) {
    EXPECT_EQ(ask("/status", {"Host: " + host}).status, 421) << host;
    EXPECT_EQ(ask("/login", {"Host: " + host}).status, 421) << host;
    EXPECT_EQ(ask("/tools", {"Host: " + host, "Origin: http://" + host}, "action=socks-start&csrf=" + token[1].str()).status,
              421)
        << host;
  }
  EXPECT_EQ(ask("/status", {fmt::format("Host: {}:88", a_.ip)}).status, 200) << "the node's own address";
  EXPECT_EQ(ask("/tools", {"Origin: http://evil.example"}, "action=socks-start&csrf=" + token[1].str()).status, 403);
  EXPECT_EQ(ask("/tools", {fmt::format("Origin: http://{}:88", a_.ip)}, "action=socks-start").status, 403);
  EXPECT_EQ(a_.node.ExecUnchecked({"ss", "-Htln", "sport = :1080"})->out, "") << "the SOCKS service started";
}

// Guessing from a LAN host: the first failures are the central server's to
// refuse, after them every try is answered at once without asking it, the
// right password included.
TEST_F(EdgeSite, GuessesWaitWithoutAskingTheCentralServer) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(Command(a_, {"login", "ann", "pw-ann"}).has_value());
  ASSERT_TRUE(Poll([&] { return SiteAnswers(88); }, 30s)) << AgentLog();
  const size_t checks_before = CentralSiteChecks();
  std::map<long, int> statuses;
  std::map<long, double> millis;
  for (int i = 0; i < 30; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const HttpResult guess = PostLogin("ann", fmt::format("guess-{}", i));
    millis[guess.status] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ++statuses[guess.status];
  }
  EXPECT_EQ(statuses, (std::map<long, int>{{401, 6}, {429, 24}}));
  EXPECT_EQ(CentralSiteChecks() - checks_before, 6u);
  const HttpResult right = PostLogin("ann", "pw-ann");
  EXPECT_EQ(right.status, 429);
  EXPECT_THAT(right.body, HasSubstr("Too many failed logins."));
  std::cout << fmt::format("one login from the LAN (page and post): asked through the agent and the central server "
                           "{:.1f} ms, refused by the throttle {:.1f} ms\n",
                           millis[401] / statuses[401], millis[429] / statuses[429]);
}

// A settings file of an older version holds the administrator password in
// the clear: the agent keeps only its hash. With the central server gone, the
// local administrator still logs in, and a user of the account is told why
// it cannot.
TEST_F(EdgeSite, TheLocalAdministratorLogsInWhileTheCentralServerIsDown) {
  WriteConfig(a_, "alpha");
  ASSERT_TRUE(a_.node.Write("/etc/kalvesta/config-edge.json",
                            R"({"Server": {"Username": "admin", "Password": "older-clear-pw"},
                                "Scan": {"Auto": false, "Continuous": false, "OnvifScan": false}})"));
  a_.agent = Mesh::StartAgent(a_, "a.log");
  ASSERT_TRUE(Poll([&] { return SiteAnswers(88); }, 30s)) << AgentLog();
  const std::string stored = a_.node.Read("/etc/kalvesta/config-edge.json");
  EXPECT_THAT(stored, HasSubstr(R"("Password": "$argon2id$)"));
  EXPECT_THAT(stored, Not(HasSubstr("older-clear-pw")));

  central_.reset();
  const HttpResult ann = PostLogin("ann", "pw-ann");
  EXPECT_EQ(ann.status, 503);
  EXPECT_THAT(ann.body, HasSubstr("The central server cannot be reached; the local administrator can still log in."));
  const HttpResult admin = PostLogin("admin", "older-clear-pw");
  EXPECT_EQ(admin.status, 303);
  EXPECT_EQ(Site("/status", 88, CookieOf(admin)).status, 200) << "logged in as the local administrator";
}

// Debian's Chromium, driven by playwright-core from the LAN namespace through
// a wrapper that enters it, against the site of the node's real agent.
class EdgeSiteInBrowser : public EdgeSite {
 protected:
  util::Result<util::RunOutput> BrowseLogin(const std::string& phase, int port, int old_port = 0) {
    std::vector<std::string> script_env{"KALVESTA_PHASE=" + phase, fmt::format("KALVESTA_SITE=http://{}:{}", a_.ip, port)};
    if (old_port != 0) script_env.push_back(fmt::format("KALVESTA_OLD_SITE=http://{}:{}", a_.ip, old_port));
    return Browse("agent_login.mjs", script_env);
  }
};

TEST_F(EdgeSiteInBrowser, LogsInThroughTheAgentAndFollowsTheSiteToItsNewPort) {
  if (!HasNode()) GTEST_SKIP() << "node is not installed";
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(Command(a_, {"login", "ann", "pw-ann"}).has_value());
  ASSERT_TRUE(Poll([&] { return SiteAnswers(88); }, 30s)) << AgentLog();

  auto login = BrowseLogin("login", 88);
  ASSERT_TRUE(login.has_value()) << login.error().msg;
  EXPECT_EQ(login->exit_code, 0) << login->out << login->err;

  ASSERT_TRUE(CallAgent("Daemon.SetHTTPPort", {{"Port", std::string("8088")}}).has_value());
  ASSERT_TRUE(Poll([&] { return SiteAnswers(8088); }, 5s));
  auto moved = BrowseLogin("moved", 8088, 88);
  ASSERT_TRUE(moved.has_value()) << moved.error().msg;
  EXPECT_EQ(moved->exit_code, 0) << moved->out << moved->err;
}

TEST_F(EdgeSite, DevelopmentModeTurnsAutomaticScansOffForGood) {
  extra_env_.push_back("MODE=development");
  WriteConfig(a_, "alpha");
  ASSERT_NO_FATAL_FAILURE(WriteEdgeConfig(/*scan_auto=*/true));
  a_.agent = Mesh::StartAgent(a_, "a.log");
  ASSERT_TRUE(Poll([&] { return SiteAnswers(88); }, 30s)) << AgentLog();
  const std::string saved = a_.node.Read("/etc/kalvesta/config-edge.json");
  EXPECT_THAT(saved, ::testing::ContainsRegex(R"("Scan": \{[^}]*"Auto": false)")) << saved;
}

// Port forwarding of the real agent: a LAN device with two services, the
// edge node a_ forwarding one by an nftables rule and one by a relay, and b_
// reaching both through the mesh.
class EdgeForwarding : public EdgeSite {
 protected:
  static constexpr const char* kDeviceIP = "10.77.0.50";
  static constexpr const char* kDeviceNetwork = "10.77.0.48/30";  // the device and one silent address
  static constexpr int kRulePort = 8080;    // forwarded by "forward" from 10001
  static constexpr int kRelayPort = 8000;   // forwarded by "proxy" from 10002

  void SetUp() override {
    // The mesh peer b_ is a desktop or server: a Client.
    b_.program = kClientAgent;
    KV_REQUIRE_AGENT(b_.program);
    EdgeSite::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // No service manager here: the nftables service is the fake one's.
    extra_env_.insert(extra_env_.end(), {fmt::format("PATH={}/tests/fakes/systemctl/bin:{}", KV_BINARY_DIR,
                                                     std::getenv("PATH")),
                                         "KALVESTA_FAKE_SYSTEMD_DIR=/tmp"});
    ASSERT_TRUE(a_.node.Write("/etc/systemd/system/nftables.service", "[Unit]\nDescription=nftables\n"));
    ASSERT_TRUE(device_.Join(central_ns_));
    for (int port : {kRulePort, kRelayPort}) {
      const pid_t listener = device_.node.Spawn(
          {"socat", fmt::format("TCP-LISTEN:{},fork,reuseaddr", port), fmt::format("EXEC:echo device-{}", port)},
          fmt::format("{}/device-{}.log", work_, port));
      ASSERT_GT(listener, 0);
    }
  }

  // Both agents logged in and meshed.
  void StartMesh() {
    WriteConfig(b_, "beta");
    b_.agent = Mesh::StartAgent(b_, "b.log");
    StartAgent();
    for (auto* n : {&a_, &b_}) EXPECT_EQ(Command(*n, {"login", "ann", "pw-ann"})->out, "ann is authenticated\n");
    EXPECT_TRUE(Poll([&] { return a_.Stored().Wireguard.Peers.size() == 1 && b_.Stored().Wireguard.Peers.size() == 1; },
                     30s))
        << Log("a.log") << Log("b.log");
    EXPECT_TRUE(Poll([&] { return SiteAnswers(88); }, 30s)) << AgentLog();
  }

  // The site's login on a_: its cookie ("name=value") and the form token of
  // its session, as its pages carry it.
  struct SiteLogin {
    std::string cookie, token;
  };
  SiteLogin LogIn() {
    const std::string cookie = CookieOf(PostLogin("ann", "pw-ann"));
    static const std::regex token_field(R"re(name="csrf" value="([^"]*)")re");
    const std::string page = Site("/status", 88, cookie).body;
    std::smatch token;
    std::regex_search(page, token, token_field);
    return {cookie, token.empty() ? "" : token[1].str()};
  }
  // A form of the site's pages as the browser posts it: from the site's own
  // origin, with the session's cookie and form token.
  HttpResult PostForm(const std::string& path, const SiteLogin& login, const std::string& form) {
    HttpRequest post{.method = "POST",
                     .url = fmt::format("http://{}:88{}", a_.ip, path),
                     .body = form + "&csrf=" + login.token,
                     .headers = {"Cookie: " + login.cookie, fmt::format("Origin: http://{}:88", a_.ip)}};
    HttpResult result;
    central_ns_.Within([&] { result = Fetch(post); });
    return result;
  }

  // The device with its two ports, as a scan would have stored it.
  void StoreDevice() {
    constexpr const char* kForward = R"({{"Name": "http", "IP": "{}", "PortNum": {}, "Protocol": "tcp"}})";
    ASSERT_TRUE(a_.node.Exec({"mkdir", "-p", "/etc/kalvesta/data/nodes"}).has_value());
    ASSERT_TRUE(a_.node.Write(fmt::format("/etc/kalvesta/data/nodes/{}.json", kDeviceIP),
                              fmt::format(R"({{"Name": "cam", "Hostname": "cam", "IP": "{}", "Forwards": [{}, {}]}})",
                                          kDeviceIP, fmt::format(fmt::runtime(kForward), kDeviceIP, kRulePort),
                                          fmt::format(fmt::runtime(kForward), kDeviceIP, kRelayPort))));
  }

  // The device page's form as a browser sends it: row 0 by "forward" from
  // 10001, row 1 by "proxy" from 10002, both "tcp" and "http".
  HttpResult SaveRows(const SiteLogin& login, bool enabled) {
    std::string form =
        "action=update&name=cam&notes=&index=0&index=1&fwdname=web&fwdname=web-relay&srcport=10001&srcport=10002"
        "&protocol=tcp&protocol=tcp&method=forward&method=proxy&openas=http&openas=http";
    if (enabled) form += "&enable=0&enable=1";
    return PostForm(fmt::format("/forward/{}", kDeviceIP), login, form);
  }

  // What b_ reads from a_'s mesh address on the port.
  std::string ReadThroughMesh(int port) { return ReadFrom(b_.node, a_.Stored().Wireguard.SecureIP, port); }

  std::string NatTable() {
    auto listed = a_.node.ExecUnchecked({"nft", "-j", "list", "table", "ip", "kalvesta_edge"});
    return listed ? listed->out : "";
  }
  // a_'s ruleset without our tables.
  std::string ForeignTables() {
    auto listed = a_.node.Exec({"nft", "-j", "list", "ruleset"});
    return listed ? ForeignRuleset(listed->out, {"kalvesta_edge", "kalvesta_nat", "kalvesta_forward"}) : "unreadable";
  }
  std::string Forwarding() { return util::TrimSpace(a_.node.Exec({"sysctl", "-n", "net.ipv4.ip_forward"})->out); }
  // What a program on the host reads from the address, empty when nothing answers.
  std::string ReadFrom(TestNode& host, const std::string& address, int port) {
    auto read = host.ExecUnchecked(
        {"socat", "-T", "3", "-u", fmt::format("TCP:{}:{},connect-timeout=3", address, port), "-"}, {.timeout = 10s});
    return read ? read->out : "";
  }

  // Both services reached from b_, with the rule in a_'s table.
  void ExpectForwarded(const std::string& rule_name) {
    const std::string table = NatTable();
    EXPECT_NE(table.find(R"("chain": "kalvesta_rules")"), std::string::npos) << table << AgentLog();
    EXPECT_NE(table.find(fmt::format(R"("prefix": "[nft] port-forward {} ")", rule_name)), std::string::npos) << table;
    EXPECT_NE(table.find(fmt::format(R"("dnat": {{"addr": "{}", "port": {}}})", kDeviceIP, kRulePort)),
              std::string::npos)
        << table;
    EXPECT_EQ(ReadThroughMesh(10001), fmt::format("device-{}\n", kRulePort)) << AgentLog();
    EXPECT_EQ(ReadThroughMesh(10002), fmt::format("device-{}\n", kRelayPort)) << AgentLog();
  }

  // Neither service reached any more, no rule left and the relay's port free.
  void ExpectNotForwarded() {
    EXPECT_EQ(NatTable().find(R"("dnat": {)"), std::string::npos) << NatTable();
    EXPECT_EQ(ReadThroughMesh(10001), "");
    EXPECT_EQ(ReadThroughMesh(10002), "");
    EXPECT_EQ(a_.node.ExecUnchecked({"ss", "-Htln", "sport = :10002"})->out, "") << "the relay's port is free";
  }

  AgentNode device_{"devic", 50};
};

TEST_F(EdgeForwarding, BReachesTheDeviceThroughARuleAndARelayUntilTheyAreDisabled) {
  ASSERT_NO_FATAL_FAILURE(StoreDevice());
  ASSERT_NO_FATAL_FAILURE(StartMesh());
  const SiteLogin login = LogIn();
  ASSERT_FALSE(login.cookie.empty());
  ASSERT_FALSE(login.token.empty());

  const HttpResult saved = SaveRows(login, /*enabled=*/true);
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.Header("Location"), fmt::format("/forward/{}", kDeviceIP));
  ExpectForwarded("web");

  EXPECT_EQ(SaveRows(login, /*enabled=*/false).status, 303);
  ExpectNotForwarded();
}

// The status page of the real agent shows the mesh as `kalvesta status`
// sees it, asked over the agent's own socket: the tunnel up, the one peer
// answering once traffic has crossed, the internet as the last sync found
// it and that sync's outcome.
TEST_F(EdgeForwarding, TheStatusPageShowsTheMesh) {
  ASSERT_NO_FATAL_FAILURE(StartMesh());
  const SiteLogin login = LogIn();
  ASSERT_FALSE(login.cookie.empty());
  (void)b_.node.ExecUnchecked({"ping", "-c", "2", "-W", "1", a_.Stored().Wireguard.SecureIP}, {.timeout = 10s});
  std::string page;
  EXPECT_TRUE(Poll(
      [&] {
        page = Site("/status", 88, login.cookie).body;
        return page.find(R"(id="mesh-answered">1 answered)") != std::string::npos &&
               page.find(R"(id="mesh-sync-outcome">ok<)") != std::string::npos;
      },
      30s))
      << page << AgentLog();
  EXPECT_THAT(page, HasSubstr(R"(id="mesh-tunnel">Running<)"));
  EXPECT_THAT(page, HasSubstr(R"(id="mesh-peers">1<)"));
  EXPECT_THAT(page, HasSubstr(R"(id="mesh-internet">Online<)"));
}

// The host's own firewall, its service manager and its forwarding switch:
// a ruleset that already holds other tables (one of them named as a common
// nat table) stays exactly as it was while the edge node starts, a relay is
// installed, forwards are enabled and everything stops; the nftables
// service is never called; forwarding goes back to off once neither the
// relay nor the edge node needs it.
TEST_F(EdgeForwarding, TheHostsRulesetServiceAndForwardingAreLeftAsFound) {
  ASSERT_TRUE(a_.node.Write("/tmp/host.nft",
                            "table ip nat {\n"
                            "  chain POSTROUTING { type nat hook postrouting priority srcnat; policy accept; oifname \"eth9\" masquerade; }\n"
                            "}\n"
                            "table inet admin {\n"
                            "  chain input { type filter hook input priority 0; policy accept; tcp dport 22 accept; }\n"
                            "}\n"));
  ASSERT_TRUE(a_.node.Exec({"nft", "-f", "/tmp/host.nft"}).has_value());
  ASSERT_TRUE(a_.node.Exec({"sysctl", "-w", "net.ipv4.ip_forward=0"}).has_value());
  const std::string foreign = ForeignTables();
  ASSERT_NE(foreign.find("POSTROUTING"), std::string::npos) << foreign;

  ASSERT_NO_FATAL_FAILURE(StoreDevice());
  ASSERT_NO_FATAL_FAILURE(StartMesh());
  EXPECT_EQ(ForeignTables(), foreign) << "after start";
  EXPECT_EQ(Forwarding(), "1");

  const auto install = Command(a_, {"relay", "install"});
  ASSERT_TRUE(install.has_value());
  EXPECT_EQ(install->exit_code, 0) << install->out << install->err;
  EXPECT_EQ(ForeignTables(), foreign) << "after relay install";

  const SiteLogin login = LogIn();
  ASSERT_EQ(SaveRows(login, /*enabled=*/true).status, 303);
  ExpectForwarded("web");
  EXPECT_EQ(ForeignTables(), foreign) << "with forwards";

  // The edge node still forwards: uninstalling the relay leaves forwarding on.
  EXPECT_EQ(Command(a_, {"relay", "uninstall"})->exit_code, 0);
  EXPECT_EQ(Forwarding(), "1");
  ::kill(a_.agent, SIGTERM);
  EXPECT_EQ(TestNode::WaitExit(a_.agent, 20s), 0) << AgentLog();
  a_.agent = -1;
  EXPECT_EQ(ForeignTables(), foreign) << "after stop";
  EXPECT_EQ(NatTable(), "") << "our table goes with the agent";
  EXPECT_EQ(Forwarding(), "0") << AgentLog();
  EXPECT_EQ(a_.node.Read("/tmp/calls.log"), "") << "the service manager was called";
}

// Rules catch only what comes in on the mesh interface for the node itself,
// and relays listen on the mesh address only: the node's own connection to
// a LAN host's port 10001, and a LAN host's connection to the node's 10001
// and 10002, are left alone.
TEST_F(EdgeForwarding, ForwardsCatchOnlyMeshTrafficForTheNode) {
  const pid_t own = device_.node.Spawn({"socat", "TCP-LISTEN:10001,fork,reuseaddr", "EXEC:echo device-own"},
                                       work_ + "/device-own.log");
  ASSERT_GT(own, 0);
  ASSERT_NO_FATAL_FAILURE(StoreDevice());
  ASSERT_NO_FATAL_FAILURE(StartMesh());
  ASSERT_EQ(SaveRows(LogIn(), /*enabled=*/true).status, 303);
  ExpectForwarded("web");

  EXPECT_EQ(ReadFrom(a_.node, kDeviceIP, 10001), "device-own\n") << "the node's own connection was redirected";
  EXPECT_EQ(ReadFrom(device_.node, a_.ip, 10001), "") << "a LAN host reached the forward";
  EXPECT_EQ(ReadFrom(device_.node, a_.ip, 10002), "") << "a LAN host reached the relay";
  const std::string listening = a_.node.Exec({"ss", "-Htln", "sport = :10002"})->out;
  EXPECT_NE(listening.find(a_.Stored().Wireguard.SecureIP + ":10002"), std::string::npos) << listening;
}

// The tools stream of the real agent: a ping of the LAN device, a refused
// destination, and the SOCKS service switched on and off by the tools page's
// posts (the stream switches nothing), through which a mesh peer reaches the
// device while a LAN client is refused.
TEST_F(EdgeForwarding, ToolsStreamPingsALanHostAndSwitchesTheSocksService) {
  // The device's network as a scan stores it: SOCKS reaches stored LAN networks only.
  ASSERT_TRUE(a_.node.Exec({"mkdir", "-p", "/etc/kalvesta/data/networks"}).has_value());
  ASSERT_TRUE(a_.node.Write("/etc/kalvesta/data/networks/10.77.0.48.json",
                            fmt::format(R"({{"NetIPMask": "{}", "NetIP": "10.77.0.48"}})", kDeviceNetwork)));
  ASSERT_NO_FATAL_FAILURE(StartMesh());
  const SiteLogin login = LogIn();
  ASSERT_FALSE(login.cookie.empty());
  const auto events = [&](const std::string& query) {
    const std::string stream = Site("/tools/stream?" + query, 88, login.cookie).body;
    std::vector<std::string> lines;
    for (std::string_view line : util::Split(stream, '\n'))
      if (line.starts_with("data: ")) lines.emplace_back(line.substr(6));
    return lines;
  };
  const std::vector<std::string> ping = events(fmt::format("dest={}&action=ping", kDeviceIP));
  ASSERT_GE(ping.size(), 5u);
  EXPECT_THAT(ping[1], HasSubstr(fmt::format("from {}", kDeviceIP)));
  EXPECT_THAT(events("dest=-f&action=ping"), ::testing::ElementsAre(HasSubstr("refused")));

  // What a client reads from the device's service through the SOCKS service
  // at the proxy address; empty when refused.
  const auto through_socks = [&](TestNode& from, const std::string& proxy) {
    auto got = from.ExecUnchecked({"curl", "-sS", "--max-time", "5", "--http0.9", "--socks5", proxy,
                                   fmt::format("http://{}:{}/", kDeviceIP, kRulePort)},
                                  {.timeout = 10s});
    return got && got->exit_code == 0 ? got->out : "";
  };
  const std::string mesh_proxy = a_.Stored().Wireguard.SecureIP + ":1080";
  // The switch address of before, a plain link, switches nothing.
  EXPECT_TRUE(events("dest=x&action=socks&value=true").empty());
  EXPECT_EQ(through_socks(b_.node, mesh_proxy), "");
  // The tools page's switch posts with the form token.
  EXPECT_EQ(PostForm("/tools", login, "action=socks-start").status, 303);
  EXPECT_EQ(through_socks(b_.node, mesh_proxy), fmt::format("device-{}\n", kRulePort)) << AgentLog();
  // The device's LAN reaches the service too, but is no mesh client.
  EXPECT_EQ(through_socks(device_.node, fmt::format("{}:1080", a_.ip)), "");
  EXPECT_EQ(PostForm("/tools", login, "action=socks-stop").status, 303);
  EXPECT_EQ(through_socks(b_.node, mesh_proxy), "");
}

// The same from an administrator's browser, the device found by a scan.
TEST_F(EdgeForwarding, InTheBrowserAScannedDeviceIsForwardedAndReleased) {
  if (!HasNode()) GTEST_SKIP() << "node is not installed";
  ASSERT_NO_FATAL_FAILURE(StartMesh());
  const std::vector<std::string> script_env{
      fmt::format("KALVESTA_SITE=http://{}:88", a_.ip), fmt::format("KALVESTA_NETWORK={}", kDeviceNetwork),
      fmt::format("KALVESTA_DEVICE={}", kDeviceIP), "KALVESTA_MESH_IP=" + a_.Stored().Wireguard.SecureIP,
      fmt::format("KALVESTA_FORWARDS={}:forward:10001,{}:proxy:10002", kRulePort, kRelayPort)};
  const auto browse = [&](const std::string& phase) {
    std::vector<std::string> with_phase = script_env;
    with_phase.push_back("KALVESTA_PHASE=" + phase);
    return Browse("agent_forwarding.mjs", with_phase);
  };

  auto enabled = browse("enable");
  ASSERT_TRUE(enabled.has_value()) << enabled.error().msg;
  ASSERT_EQ(enabled->exit_code, 0) << enabled->out << enabled->err << AgentLog();
  ExpectForwarded("web-forward");

  auto disabled = browse("disable");
  ASSERT_TRUE(disabled.has_value()) << disabled.error().msg;
  EXPECT_EQ(disabled->exit_code, 0) << disabled->out << disabled->err;
  ExpectNotForwarded();
}

}  // namespace
}  // namespace kv::testing
