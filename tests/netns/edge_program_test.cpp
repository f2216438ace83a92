// The agent as its build makes it: an EdgeNode build starts the edge node
// (device store, web site on port 88, the "check" and "scan" commands), a
// Client build none of it. The same test runs in both build folders and
// expects what its own build is.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/common.h"
#include "config/config.h"
#include "mesh.h"
#include "rpcclient/rpcclient.h"

namespace kv::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class EdgeProgram : public Mesh {
 protected:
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

TEST_F(EdgeProgram, TheBuildDecidesWhetherTheEdgeNodeRuns) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  // The kernel modules are the fake kmod tools' (tests/fakes/kmod), which
  // offer every module nftables forwarding loads.
  ASSERT_TRUE(a_.node.Exec({"mkdir", "/tmp/kmod"}).has_value());
  ASSERT_TRUE(a_.node.Write("/tmp/kmod/available", "nft_nat\nnft_log\nnft_ct\nnft_masq\nnft_chain_nat\n"));
  extra_env_.insert(extra_env_.end(), {"KALVESTA_FAKE_KMOD_DIR=/tmp/kmod",
                                       fmt::format("PATH={}:{}", KV_FAKE_KMOD_BIN, std::getenv("PATH"))});
  auto check = Command(a_, {"check"});
  auto scan = Command(a_, {"scan"});
  ASSERT_TRUE(check && scan);
  const bool store_made = a_.node.ExecUnchecked({"test", "-d", "/etc/kalvesta/data"})->exit_code == 0;
  if (!config::IsEdgeNode()) {
    std::this_thread::sleep_for(2s);  // what an edge node would have started by now
    EXPECT_TRUE(SiteRefused(88));
    EXPECT_FALSE(store_made);
    EXPECT_EQ(check->out, "This command is not supported on this version.\n");
    EXPECT_EQ(scan->out, "This command is not supported on this version.\n");
    return;
  }
  ASSERT_TRUE(Poll([&] { return SiteAnswers(88); }, 30s)) << AgentLog();
  EXPECT_TRUE(a_.node.ExecUnchecked({"test", "-d", "/etc/kalvesta/data"})->exit_code == 0);
  EXPECT_THAT(AgentLog(), HasSubstr("Starting Edge Node Server"));
  EXPECT_EQ(check->out, "WireGuard is available\nnftables is available\nnmap is available\nkernel is okay\n");
  EXPECT_EQ(a_.node.Read("/tmp/kmod/loaded"), "nft_nat\nnft_log\nnft_ct\nnft_masq\nnft_chain_nat\n");
  EXPECT_EQ(scan->out, "Scanning...\n");
  // The pass found the node's own network first.
  EXPECT_TRUE(Poll([&] { return !a_.node.Read("/etc/kalvesta/data/networks/10.77.0.0.json").empty(); }, 10s));
  const HttpResult status = Site("/status");
  EXPECT_EQ(status.status, 303);
  EXPECT_EQ(status.Header("Location"), "/login");
}

// The web site of an EdgeNode build; a Client build has none.
class EdgeSite : public EdgeProgram {
 protected:
  void SetUp() override {
    if (!config::IsEdgeNode()) GTEST_SKIP() << "a Client build has no web site";
    EdgeProgram::SetUp();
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

  const HttpResult wrong = Site("/login", 88, "", "username=Ann&password=wrong&action=save");
  EXPECT_EQ(wrong.status, 303);
  EXPECT_EQ(wrong.Header("Location"), "/login");

  const HttpResult right = Site("/login", 88, "", "username=Ann&password=pw-ann&action=save");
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

// Debian's Chromium, driven by playwright-core from the LAN namespace through
// a wrapper that enters it, against the site of the node's real agent.
class EdgeSiteInBrowser : public EdgeSite {
 protected:
  util::Result<util::RunOutput> Browse(const std::string& phase, int port, int old_port = 0) {
    const std::string wrapper = work_ + "/chromium-in-lan";
    std::ofstream(wrapper) << fmt::format("#!/bin/sh\nexec ip netns exec {} chromium \"$@\"\n", central_ns_.name());
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    std::vector<std::string> argv{"env",
                                  "KALVESTA_PHASE=" + phase,
                                  fmt::format("KALVESTA_SITE=http://{}:{}", a_.ip, port),
                                  "KALVESTA_PASSWORD=pw-ann",
                                  "KALVESTA_CHROMIUM=" + wrapper,
                                  std::string("KALVESTA_SCREENSHOT_DIR=") + KV_BINARY_DIR + "/test-artifacts/edge-agent"};
    if (old_port != 0) argv.push_back(fmt::format("KALVESTA_OLD_SITE=http://{}:{}", a_.ip, old_port));
    argv.insert(argv.end(), {KV_NODE_PROGRAM, std::string(KV_SOURCE_DIR) + "/tests/browser/edge/agent_login.mjs"});
    return util::RunUnchecked(argv, {.timeout = 120s});
  }
};

TEST_F(EdgeSiteInBrowser, LogsInThroughTheAgentAndFollowsTheSiteToItsNewPort) {
  if (std::string(KV_NODE_PROGRAM).empty()) GTEST_SKIP() << "node is not installed";
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(Command(a_, {"login", "ann", "pw-ann"}).has_value());
  ASSERT_TRUE(Poll([&] { return SiteAnswers(88); }, 30s)) << AgentLog();

  auto login = Browse("login", 88);
  ASSERT_TRUE(login.has_value()) << login.error().msg;
  EXPECT_EQ(login->exit_code, 0) << login->out << login->err;

  ASSERT_TRUE(CallAgent("Daemon.SetHTTPPort", {{"Port", std::string("8088")}}).has_value());
  ASSERT_TRUE(Poll([&] { return SiteAnswers(8088); }, 5s));
  auto moved = Browse("moved", 8088, 88);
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

// Port forwarding of the real agent: a LAN device with a listener, the edge
// node a_ forwarding to it by an nftables rule and by a relay, and b_ reaching
// it through the mesh.
class EdgeForwarding : public EdgeSite {
 protected:
  static constexpr const char* kDeviceIP = "10.77.0.50";
  static constexpr int kDevicePort = 8080;

  void SetUp() override {
    EdgeSite::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // No service manager here: the nftables service is the fake one's.
    extra_env_.insert(extra_env_.end(), {fmt::format("PATH={}/tests/fakes/systemctl/bin:{}", KV_BINARY_DIR,
                                                     std::getenv("PATH")),
                                         "KALVESTA_FAKE_SYSTEMD_DIR=/tmp"});
    ASSERT_TRUE(a_.node.Write("/etc/systemd/system/nftables.service", "[Unit]\nDescription=nftables\n"));
    ASSERT_TRUE(device_.Join(central_ns_));
    const pid_t listener = device_.node.Spawn(
        {"socat", fmt::format("TCP-LISTEN:{},fork,reuseaddr", kDevicePort), "EXEC:echo device-says-hi"},
        work_ + "/device.log");
    ASSERT_GT(listener, 0);
  }

  // Both agents logged in and meshed, and a cookie of the site's login on a_.
  std::string StartMeshAndLogIn() {
    WriteConfig(b_, "beta");
    b_.agent = Mesh::StartAgent(b_, "b.log");
    StartAgent();
    for (auto* n : {&a_, &b_}) EXPECT_EQ(Command(*n, {"login", "ann", "pw-ann"})->out, "ann is authenticated\n");
    EXPECT_TRUE(Poll([&] { return a_.Stored().Wireguard.Peers.size() == 1 && b_.Stored().Wireguard.Peers.size() == 1; },
                     30s))
        << Log("a.log") << Log("b.log");
    EXPECT_TRUE(Poll([&] { return SiteAnswers(88); }, 30s)) << AgentLog();
    const HttpResult login = Site("/login", 88, "", "username=ann&password=pw-ann&action=save");
    const std::string set_cookie = login.Header("Set-Cookie");
    return set_cookie.substr(0, set_cookie.find(';'));
  }

  // The device with two forwards of its listener's port, as the scanner
  // would have stored it.
  void StoreDevice() {
    const std::string forward = fmt::format(
        R"({{"Name": "web", "IP": "{}", "PortNum": {}, "Protocol": "tcp", "SourceIP": "0.0.0.0"}})", kDeviceIP,
        kDevicePort);
    ASSERT_TRUE(a_.node.Exec({"mkdir", "-p", "/etc/kalvesta/data/nodes"}).has_value());
    ASSERT_TRUE(a_.node.Write(fmt::format("/etc/kalvesta/data/nodes/{}.json", kDeviceIP),
                              fmt::format(R"({{"Name": "cam", "Hostname": "cam", "IP": "{}", "Forwards": [{}, {}]}})",
                                          kDeviceIP, forward, forward)));
  }

  // Row 0 by "forward" from 10001, row 1 by "proxy" from 10002.
  HttpResult SaveRows(const std::string& cookie, bool enabled) {
    std::string form =
        "action=update&name=cam&notes=&index=0&index=1&fwdname=web&fwdname=web-relay&srcport=10001&srcport=10002"
        "&protocol=tcp&protocol=tcp&method=forward&method=proxy&openas=http&openas=http";
    if (enabled) form += "&enable=0&enable=1";
    return Site(fmt::format("/forward/{}", kDeviceIP), 88, cookie, form);
  }

  // What b_ reads from a_'s mesh address on the port.
  std::string ReadThroughMesh(int port) {
    auto read = b_.node.ExecUnchecked(
        {"socat", "-T", "3", "-u", fmt::format("TCP:{}:{},connect-timeout=3", a_.Stored().Wireguard.SecureIP, port),
         "-"},
        {.timeout = 10s});
    return read ? read->out : "";
  }

  std::string NatTable() {
    auto listed = a_.node.ExecUnchecked({"nft", "-j", "list", "table", "ip", "nat"});
    return listed ? listed->out : "";
  }

  AgentNode device_{"devic", 50};
};

TEST_F(EdgeForwarding, BReachesTheDeviceThroughARuleAndARelayUntilTheyAreDisabled) {
  ASSERT_NO_FATAL_FAILURE(StoreDevice());
  const std::string cookie = StartMeshAndLogIn();
  ASSERT_FALSE(cookie.empty());

  const HttpResult saved = SaveRows(cookie, /*enabled=*/true);
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.Header("Location"), fmt::format("/forward/{}", kDeviceIP));
  const std::string table = NatTable();
  EXPECT_NE(table.find(R"("chain": "kalvesta_rules")"), std::string::npos) << table << AgentLog();
  EXPECT_NE(table.find(R"("prefix": "[nft] port-forward web ")"), std::string::npos) << table;
  EXPECT_NE(table.find(R"("dnat": {"addr": "10.77.0.50", "port": 8080})"), std::string::npos) << table;
  EXPECT_EQ(ReadThroughMesh(10001), "device-says-hi\n") << AgentLog();
  EXPECT_EQ(ReadThroughMesh(10002), "device-says-hi\n") << AgentLog() << a_.node.ExecUnchecked({"ss", "-tlnp"})->out;

  EXPECT_EQ(SaveRows(cookie, /*enabled=*/false).status, 303);
  EXPECT_EQ(NatTable().find("dnat"), std::string::npos) << NatTable();
  EXPECT_EQ(ReadThroughMesh(10001), "");
  EXPECT_EQ(ReadThroughMesh(10002), "");
  EXPECT_EQ(a_.node.ExecUnchecked({"ss", "-Htln", "sport = :10002"})->out, "") << "the relay's port is free";
}

}  // namespace
}  // namespace kv::testing
