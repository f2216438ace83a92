// Whole agents: a central namespace with the fake central server and a LAN
// bridge, two nodes on that LAN each running `kalvesta run` as a process of
// its own. Login, sync, the mesh, logout, refusal and the agent's life.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/models.h"
#include "support/fake_central.h"
#include "support/http_client.h"
#include "support/node.h"
#include "support/test_ca.h"

namespace kv::testing {
namespace {

using namespace std::chrono_literals;

const std::string kAgent = std::string(KV_BINARY_DIR) + "/cmd/kalvesta/kalvesta";
constexpr const char* kCentralIP = "10.77.0.254";

// Files the nodes must see live outside /tmp, which each node covers.
std::string WorkDir() {
  const std::string dir = fmt::format("{}/tests/netns/agent-{}", KV_BINARY_DIR, ::getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

bool Poll(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(250ms);
  }
  return done();
}

// One node on the LAN bridge of the central namespace.
struct AgentNode {
  AgentNode(const std::string& stem, int host) : ns(stem), node(ns), ip(fmt::format("10.77.0.{}", host)) {}
  // Plugs the node into the bridge of the central namespace.
  bool Join(const NetNs& central) {
    const std::string inner = "v" + ns.name().substr(ns.name().size() - 6), outer = "c" + ns.name().substr(ns.name().size() - 6);
    ok = node.ok() &&
         util::Run({"ip", "link", "add", inner, "netns", ns.name(), "type", "veth", "peer", "name", outer, "netns",
                    central.name()})
             .has_value() &&
         central.Exec({"ip", "link", "set", outer, "master", "br0", "up"}).has_value() &&
         ns.Exec({"ip", "addr", "add", ip + "/24", "dev", inner}).has_value() &&
         ns.Exec({"ip", "link", "set", inner, "up"}).has_value() &&
         ns.Exec({"ip", "route", "add", "default", "via", kCentralIP}).has_value();
    return ok;
  }
  models::Config Stored() const {
    models::Config cfg;
    (void)models::DecodeOver(cfg, node.Read("/etc/kalvesta/config.json"));
    return cfg;
  }
  bool TunnelUp() const { return node.ExecUnchecked({"ip", "link", "show", "kwg0"})->exit_code == 0; }

  NetNs ns;
  TestNode node;
  std::string ip;
  bool ok = false;
  pid_t agent = -1;
};

class Mesh : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_NETNS();
    ASSERT_TRUE(central_ns_.ok());
    ASSERT_TRUE(central_ns_.Exec({"ip", "link", "add", "br0", "type", "bridge"}).has_value());
    ASSERT_TRUE(central_ns_.Exec({"ip", "addr", "add", std::string(kCentralIP) + "/24", "dev", "br0"}).has_value());
    ASSERT_TRUE(central_ns_.Exec({"ip", "link", "set", "br0", "up"}).has_value());
    for (auto* n : {&a_, &b_}) ASSERT_TRUE(n->Join(central_ns_)) << n->ns.name();

    std::filesystem::create_directories(work_ + "/ca");
    auto ca = MakeTestCa(work_ + "/ca", {kCentralIP}, {});
    ASSERT_TRUE(ca.has_value()) << ca.error().msg;
    ca_ = *ca;
    std::ofstream(work_ + "/script.json") << R"({"accounts":[{"id":"acct-a","plan":"Business","dns_label":"acme",
        "users":[{"username":"ann","password":"pw-ann","token":"tok-ann"}]}]})";
    central_ = std::make_unique<FakeCentral>(FakeCentral::Options{.cert = ca_.server_cert,
                                                                   .key = ca_.server_key,
                                                                   .listen = kCentralIP,
                                                                   .script_file = work_ + "/script.json",
                                                                   .prefix = {"ip", "netns", "exec", central_ns_.name()}});
    ASSERT_TRUE(central_->ok()) << central_->error();
  }
  void TearDown() override {
    for (auto* n : {&a_, &b_})
      if (n->agent > 0) {
        ::kill(n->agent, SIGKILL);
        TestNode::WaitExit(n->agent, 5s);
      }
    central_.reset();
    std::filesystem::remove_all(work_);
  }

  std::vector<std::string> Env() const {
    return {"env", "-u", "INVOCATION_ID", "KALVESTA_CA_FILE=" + ca_.ca_cert,
            "KALVESTA_INTERNET_PROBES=" + central_->ControlUrl() + "/"};
  }
  void WriteConfig(AgentNode& n, const std::string& name) {
    models::Config cfg = models::NewConfigWithGUID("00000000-0000-4000-8000-0000000000" + name.substr(0, 2));
    cfg.NodeName = name;
    cfg.ConfigServer = central_->BaseUrl();
    cfg.SyncInterval = 2;
    cfg.AutoStart = true;
    ASSERT_TRUE(n.node.Write("/etc/kalvesta/config.json", models::ToJSON(cfg, models::Indent::TwoBlanks)));
  }
  pid_t StartAgent(AgentNode& n, const std::string& log) {
    std::vector<std::string> argv = Env();
    argv.insert(argv.end(), {kAgent, "run"});
    return n.node.Spawn(argv, work_ + "/" + log);
  }
  util::Result<util::RunOutput> Command(const AgentNode& n, std::vector<std::string> words) {
    std::vector<std::string> argv = Env();
    argv.push_back(kAgent);
    argv.insert(argv.end(), words.begin(), words.end());
    return n.node.ExecUnchecked(argv, {.timeout = 30s});
  }
  bool AgentAnswers(const AgentNode& n) {
    auto out = Command(n, {"loglevel"});
    return out && out->out.starts_with("Log level is 'info'");
  }
  std::string Log(const std::string& name) {
    std::ifstream in(work_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string work_ = WorkDir();
  NetNs central_ns_{"cen"};
  AgentNode a_{"nodea", 1}, b_{"nodeb", 2};
  TestCaFiles ca_;
  std::unique_ptr<FakeCentral> central_;
};

TEST_F(Mesh, LoginSyncPingLogoutAndRefusal) {
  WriteConfig(a_, "alpha");
  WriteConfig(b_, "beta");
  a_.agent = StartAgent(a_, "a.log");
  b_.agent = StartAgent(b_, "b.log");
  ASSERT_TRUE(Poll([&] { return AgentAnswers(a_) && AgentAnswers(b_); }, 20s)) << Log("a.log") << Log("b.log");

  for (auto* n : {&a_, &b_}) {
    auto login = Command(*n, {"login", "ANN", "pw-ann"});
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->out, "ann is authenticated\n") << login->err;
  }
  // Within a few sync intervals each node holds the other as a local peer.
  auto meshed = [&](const AgentNode& self, const AgentNode& other) {
    const models::Config cfg = self.Stored();
    return cfg.Wireguard.Peers.size() == 1 && cfg.Wireguard.Peers[0].IsLocal &&
           cfg.Wireguard.Peers[0].Endpoint == other.ip + ":51820";
  };
  ASSERT_TRUE(Poll([&] { return meshed(a_, b_) && meshed(b_, a_); }, 30s)) << Log("a.log") << Log("b.log");
  const models::Config cfg_a = a_.Stored();
  EXPECT_EQ(cfg_a.Username, "ann");
  EXPECT_TRUE(cfg_a.Authenticated);
  EXPECT_EQ(cfg_a.Wireguard.Peers[0].Name, "beta");
  EXPECT_TRUE(cfg_a.Wireguard.Peers[0].IsContact);
  const std::string b_mesh = b_.Stored().Wireguard.SecureIP;
  ASSERT_FALSE(b_mesh.empty());
  bool pinged = false;
  for (int i = 0; i < 10 && !pinged; ++i)
    pinged = a_.node.Exec({"ping", "-c", "1", "-W", "2", b_mesh}, {.timeout = 10s}).has_value();
  EXPECT_TRUE(pinged) << "no ping across kwg0 to " << b_mesh;

  // The small commands talk to the running agent.
  EXPECT_EQ(Command(a_, {"tunnel"})->out, "Tunnel status: Running\n");
  EXPECT_EQ(Command(a_, {"autostart", "NO"})->out, "Autostart : Disabled\n");
  EXPECT_FALSE(a_.Stored().AutoStart);
  auto bad = Command(a_, {"autostart", "maybe"});
  EXPECT_EQ(bad->exit_code, 2);
  EXPECT_NE(bad->err.find("'autostart' invalid parameter"), std::string::npos);
  auto level = Command(a_, {"loglevel", "WARN"});
  EXPECT_EQ(level->out, "Log level is 'warning'\n");
  EXPECT_EQ(a_.Stored().LogLevel, "warn");

  // Logout takes the tunnel down at once.
  auto logout = Command(a_, {"logout"});
  ASSERT_TRUE(logout.has_value());
  EXPECT_EQ(logout->out, "Device is NOT authenticated\n");
  EXPECT_TRUE(Poll([&] { return !a_.TunnelUp(); }, 10s));
  EXPECT_FALSE(a_.Stored().Authenticated);

  // A refused download takes the other node's tunnel down at a following sync.
  ASSERT_TRUE(b_.TunnelUp());
  long status = 0;
  central_ns_.Within([&] {
    status = Fetch({.method = "POST", .url = central_->ControlUrl() + "/fake/mode",
                    .body = R"({"mode":{"config":"refuse"}})"})
                 .status;
  });
  ASSERT_EQ(status, 200);
  EXPECT_TRUE(Poll([&] { return !b_.TunnelUp(); }, 20s)) << Log("b.log");
  EXPECT_FALSE(b_.Stored().Authenticated);
}

TEST_F(Mesh, AgentLifeSignalsStaleSocketAndSecondAgent) {
  WriteConfig(a_, "alpha");
  a_.agent = StartAgent(a_, "a.log");
  ASSERT_TRUE(Poll([&] { return AgentAnswers(a_); }, 20s)) << Log("a.log");
  EXPECT_EQ(a_.node.Exec({"stat", "-c", "%a", "/tmp/kalvesta-agent.sock"})->out, "666\n");

  // A second agent in the same node ends with status 1 and leaves the first alone.
  const pid_t second = StartAgent(a_, "second.log");
  EXPECT_EQ(TestNode::WaitExit(second, 20s), 1) << Log("second.log");
  EXPECT_TRUE(AgentAnswers(a_));

  // SIGTERM: socket gone, tunnel down, status 0.
  ASSERT_TRUE(Command(a_, {"login", "ann", "pw-ann"}).has_value());
  ASSERT_TRUE(Poll([&] { return a_.TunnelUp(); }, 10s)) << Log("a.log");
  ::kill(a_.agent, SIGTERM);
  EXPECT_EQ(TestNode::WaitExit(a_.agent, 20s), 0) << Log("a.log");
  a_.agent = -1;
  EXPECT_NE(a_.node.ExecUnchecked({"test", "-e", "/tmp/kalvesta-agent.sock"})->exit_code, 0);
  EXPECT_FALSE(a_.TunnelUp());
  EXPECT_NE(Log("a.log").find("kalvesta is stopped."), std::string::npos);

  // Without an agent, "sync" runs the sync in the command itself.
  auto sync = Command(a_, {"sync"});
  ASSERT_TRUE(sync.has_value());
  EXPECT_NE(sync->err.find("sync - no tunnel - waiting"), std::string::npos) << sync->out << sync->err;

  // A killed agent leaves its socket; the next start serves a fresh one.
  a_.agent = StartAgent(a_, "a2.log");
  ASSERT_TRUE(Poll([&] { return AgentAnswers(a_); }, 20s)) << Log("a2.log");
  ::kill(a_.agent, SIGKILL);
  TestNode::WaitExit(a_.agent, 5s);
  ASSERT_EQ(a_.node.ExecUnchecked({"test", "-S", "/tmp/kalvesta-agent.sock"})->exit_code, 0);
  a_.agent = StartAgent(a_, "a3.log");
  EXPECT_TRUE(Poll([&] { return AgentAnswers(a_); }, 20s)) << Log("a3.log");
}

}  // namespace
}  // namespace kv::testing
