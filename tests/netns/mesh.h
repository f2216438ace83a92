// The mesh scenario shared by the whole-agent tests: a central namespace
// with the fake central server and a LAN bridge, and nodes on that LAN each
// running `kalvesta run` as a process of its own.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/models.h"
#include "support/agents.h"
#include "support/build_paths.h"
#include "support/fake_central.h"
#include "support/http_client.h"
#include "support/node.h"
#include "support/test_ca.h"

namespace kv::testing {

using namespace std::chrono_literals;

inline const std::string kSilentListener = std::string(KV_BINARY_DIR) + "/tests/netns/silent_listener";
inline const std::string kRawCall = std::string(KV_BINARY_DIR) + "/tests/netns/raw_call";
// What a program needs in front to run as the unprivileged user nobody.
inline const std::vector<std::string> kAsNobody{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
constexpr const char* kCentralIP = "10.77.0.254";

// Files the nodes must see live outside /tmp, which each node covers.
inline std::string WorkDir() {
  const std::string dir = fmt::format("{}/tests/netns/agent-{}", KV_BINARY_DIR, ::getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

inline bool Poll(const std::function<bool()>& done, std::chrono::seconds limit) {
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
  std::string program;  // the agent program of this node, when not the test's
};

class Mesh : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_NETNS();
    KV_REQUIRE_AGENT(agent_program_);
    ASSERT_TRUE(central_ns_.ok());
    ASSERT_TRUE(central_ns_.Exec({"ip", "link", "add", "br0", "type", "bridge"}).has_value());
    ASSERT_TRUE(central_ns_.Exec({"ip", "addr", "add", std::string(kCentralIP) + "/24", "dev", "br0"}).has_value());
    ASSERT_TRUE(central_ns_.Exec({"ip", "link", "set", "br0", "up"}).has_value());
    for (auto* n : {&a_, &b_}) ASSERT_TRUE(n->Join(central_ns_)) << n->ns.name();

    std::filesystem::create_directories(work_ + "/ca");
    auto ca = MakeTestCa(work_ + "/ca", {kCentralIP}, {});
    ASSERT_TRUE(ca.has_value()) << ca.error().msg;
    ca_ = *ca;
    std::ofstream(work_ + "/script.json") << Script();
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

  // The central server's script: one account with the user ann.
  virtual std::string Script() const {
    return R"({"accounts":[{"id":"acct-a","plan":"Business","dns_label":"acme",
        "users":[{"username":"ann","password":"pw-ann","token":"tok-ann"}]}]})";
  }
  std::vector<std::string> Env() const {
    std::vector<std::string> env{"env", "-u", "INVOCATION_ID", "KALVESTA_CA_FILE=" + ca_.ca_cert,
                                 "KALVESTA_INTERNET_PROBES=" + central_->ControlUrl() + "/"};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }
  void WriteConfig(AgentNode& n, const std::string& name, int sync_interval = 2) {
    models::Config cfg = models::NewConfigWithGUID("00000000-0000-4000-8000-0000000000" + name.substr(0, 2));
    cfg.NodeName = name;
    cfg.ConfigServer = central_->BaseUrl();
    cfg.SyncInterval = sync_interval;
    cfg.AutoStart = true;
    ASSERT_TRUE(n.node.Write("/etc/kalvesta/config.json", models::ToJSON(cfg, models::Indent::TwoBlanks)));
  }
  pid_t StartAgent(AgentNode& n, const std::string& log) {
    std::vector<std::string> argv = Env();
    argv.insert(argv.end(), {ProgramOf(n), "run"});
    return n.node.Spawn(argv, work_ + "/" + log);
  }
  util::Result<util::RunOutput> Command(const AgentNode& n, std::vector<std::string> words) {
    std::vector<std::string> argv = Env();
    argv.push_back(ProgramOf(n));
    argv.insert(argv.end(), words.begin(), words.end());
    return n.node.ExecUnchecked(argv, {.timeout = 30s});
  }
  // The command as the user nobody.
  util::Result<util::RunOutput> CommandAsNobody(const AgentNode& n, const std::vector<std::string>& words) {
    std::vector<std::string> argv = Env();
    argv.insert(argv.end(), kAsNobody.begin(), kAsNobody.end());
    argv.push_back(ProgramOf(n));
    argv.insert(argv.end(), words.begin(), words.end());
    return n.node.ExecUnchecked(argv, {.timeout = 30s});
  }
  // A silent listener of nobody's at path ("accept" or "hold"), once it
  // listens; -1 when it does not.
  pid_t ListenAsNobody(AgentNode& n, const std::string& path, const std::string& mode = "accept") {
    std::vector<std::string> argv = kAsNobody;
    argv.insert(argv.end(), {kSilentListener, path, mode});
    const std::string log = fmt::format("listener-{}.log", ++listeners_);
    const pid_t pid = n.node.Spawn(argv, work_ + "/" + log);
    if (pid > 0 && Poll([&] { return Log(log) == "listening\n"; }, 10s)) return pid;
    ADD_FAILURE() << "no listener at " << path << ": " << Log(log);
    return -1;
  }
  // Makes the fake central server answer one of its endpoints ("config",
  // "login" ...) in the given mode; the control server's HTTP status.
  // Tests that call it link libcurl.
  long SetCentralMode(const std::string& endpoint, const std::string& mode) {
    long status = 0;
    central_ns_.Within([&] {
      status = Fetch({.method = "POST",
                      .url = central_->ControlUrl() + "/fake/mode",
                      .body = fmt::format(R"({{"mode":{{"{}":"{}"}}}})", endpoint, mode)})
                   .status;
    });
    return status;
  }

  // A GET (or a POST of the form) to the edge site on a_'s LAN address,
  // from the central namespace: a LAN host. A post comes from the site's own
  // page. Tests that call it link libcurl.
  HttpResult Site(const std::string& path, const std::string& form = "", const std::string& cookie = "") {
    HttpRequest request{.method = form.empty() ? "GET" : "POST",
                        .url = fmt::format("http://{}:88{}", a_.ip, path),
                        .body = form,
                        .timeout = 10s};
    if (!cookie.empty()) request.headers.push_back("Cookie: " + cookie);
    if (!form.empty()) request.headers.push_back(fmt::format("Origin: http://{}:88", a_.ip));
    HttpResult result;
    central_ns_.Within([&] { result = Fetch(request); });
    return result;
  }
  // "name=value" of the cookie an answer sets, and the form token of a page.
  static std::string CookieOf(const HttpResult& answer) {
    const std::string set_cookie = answer.Header("Set-Cookie");
    return set_cookie.substr(0, set_cookie.find(';'));
  }
  static std::string FormToken(const HttpResult& page) {
    std::smatch token;
    return std::regex_search(page.body, token, std::regex(R"re(name="csrf" value="([^"]+)")re")) ? token[1].str() : "";
  }
  // ann's login on a_'s site as a browser makes it (the login page's cookie
  // and form token, then the post): the session's cookie and the form token
  // its pages carry, empty when the login fails.
  struct SiteSession {
    std::string cookie, token;
  };
  SiteSession LogInToSite() {
    const HttpResult page = Site("/login");
    const std::string cookie =
        CookieOf(Site("/login", "username=ann&password=pw-ann&action=save&csrf=" + FormToken(page), CookieOf(page)));
    if (cookie.empty()) return {};
    return {cookie, FormToken(Site("/tools", "", cookie))};
  }

  const std::string& ProgramOf(const AgentNode& n) const { return n.program.empty() ? agent_program_ : n.program; }
  bool AgentAnswers(const AgentNode& n) {
    auto out = Command(n, {"loglevel"});
    return out && out->out.starts_with("Log level is 'info'");
  }
  std::string Log(const std::string& name) {
    std::ifstream in(work_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Both nodes' agents ("alpha" and "beta", logs a.log and b.log), once
  // both answer on their sockets.
  void StartBothAgents() {
    WriteConfig(a_, "alpha");
    WriteConfig(b_, "beta");
    a_.agent = StartAgent(a_, "a.log");
    b_.agent = StartAgent(b_, "b.log");
    ASSERT_TRUE(Poll([&] { return AgentAnswers(a_) && AgentAnswers(b_); }, 20s)) << Log("a.log") << Log("b.log");
  }

  // The agent program the nodes run: the Client unless a test is about the
  // EdgeNode.
  std::string agent_program_ = kClientAgent;
  std::vector<std::string> extra_env_;  // more VAR=value for every program
  int listeners_ = 0;
  std::string work_ = WorkDir();
  NetNs central_ns_{"cen"};
  AgentNode a_{"nodea", 1}, b_{"nodeb", 2};
  TestCaFiles ca_;
  std::unique_ptr<FakeCentral> central_;
};

}  // namespace kv::testing
