// The desktop backend against a scripted agent on a real socket: the poll's
// snapshot and its partial replies, the pages' actions as agent calls, the
// login outcomes, and the notification service.
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/app.h"
#include "common/common.h"
#include "logging/logging.h"
#include "relay/relay.h"
#include "rpcclient/rpcclient.h"
#include "support/rpc_server.h"
#include "support/temp_dir.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using common::Value;
using common::ValueMap;
using nlohmann::json;

models::Peer NamedPeer(const std::string& name, const std::string& key) {
  models::Peer peer;
  peer.Name = name;
  peer.PublicKey = key;
  return peer;
}

// The agent's whole state as "Daemon.GetAgentState" answers it.
ValueMap FullState(const std::string& peer_name) {
  models::Config cfg;
  cfg.Username = "ann";
  cfg.Wireguard.Servers = {NamedPeer("hub", "hub-key")};
  models::WgPeerMap stats;
  stats["hub-key"].LastHandshakeTime = util::Time::FromUnix(1'700'000'000);
  models::AppState words;
  words.Tunnel = "Running";
  return {{"Authenticated", true},
          {"AuthToken", std::string()},
          {"AppState", words},
          {"Peers", std::vector<models::Peer>{NamedPeer(peer_name, "peer-key")}},
          {"WgPeers", stats},
          {"Config", cfg}};
}

// A scripted agent: answers from the test's script and records each call.
class ScriptedAgent {
 public:
  ScriptedAgent() {
    for (const char* method : {"Daemon.GetAgentState", "Daemon.LoginCentral", "Daemon.Logout", "Daemon.TunnelControl",
                               "Daemon.TunnelAutoStart", "Daemon.SetRelays", "Daemon.RunAgentTask", "Daemon.GetAppState"})
      server_.Register(method, [this, method = std::string(method)](const auto&, const ValueMap& args, ValueMap& reply) {
        std::lock_guard lock(mu_);
        calls_.push_back({method, args});
        if (auto refusal = refusals_.find(method); refusal != refusals_.end() && !refusal->second.empty())
          return util::Status(util::Fail(refusal->second));
        auto it = replies_.find(method);
        if (it != replies_.end()) reply = it->second;
        return util::Status{};
      });
    EXPECT_TRUE(server_.Start(dir_.File("agent.sock")));
  }
  std::string Path() const { return dir_.File("agent.sock"); }
  void Answer(const std::string& method, ValueMap reply) {
    std::lock_guard lock(mu_);
    replies_[method] = std::move(reply);
  }
  // The error text the method answers with from now on; empty: none.
  void Refuse(const std::string& method, std::string error) {
    std::lock_guard lock(mu_);
    refusals_[method] = std::move(error);
  }
  std::vector<std::pair<std::string, ValueMap>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> MethodsCalled() {
    std::vector<std::string> names;
    for (const auto& call : Calls()) names.push_back(call.first);
    return names;
  }
  void Stop() { server_.Stop(); }

 private:
  testing::TempDir dir_;
  testing::TestServer server_;
  std::mutex mu_;
  std::map<std::string, ValueMap> replies_;
  std::map<std::string, std::string> refusals_;
  std::vector<std::pair<std::string, ValueMap>> calls_;
};

class BackendTest : public ::testing::Test {
 protected:
  BackendTest()
      : rpc_(rpcclient::ClientSettings{.agent_socket = agent_.Path(), .app_socket = dir_.File("app.sock")}),
        config_(dir_.File("config.json"), [] { return models::Config{}; }) {
    common::RegisterTypes();
    relay::Init(config_, rpc_, printed_);
    app_.SetEventSink([this](const std::string& event, const json& args) {
      std::lock_guard lock(mu_);
      events_.push_back({event, args});
    });
    std::this_thread::sleep_for(110ms);  // polls right after start are skipped
  }
  std::vector<std::pair<std::string, json>> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  testing::TempDir dir_;
  ScriptedAgent agent_;
  rpcclient::RPCClient rpc_;
  models::ConfigManager config_;
  std::ostringstream printed_;
  App app_{rpc_, config_};
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;
};

TEST_F(BackendTest, CompletePollReplacesTheSnapshotAndTellsThePages) {
  EXPECT_EQ(app_.GetPeerLastContact("hub-key"), util::Time{}) << "before any poll: the unset time";
  agent_.Answer("Daemon.GetAgentState", FullState("beta"));
  app_.PullAgentState();

  const models::AgentState state = app_.GetAgentState();
  EXPECT_TRUE(state.Authenticated);
  EXPECT_EQ(state.AppState.Tunnel, "Running");
  ASSERT_EQ(state.Peers.size(), 1u);
  EXPECT_EQ(state.Peers[0].Name, "beta");
  EXPECT_EQ(state.Config.Username, "ann");
  ASSERT_EQ(state.Servers.size(), 1u);
  EXPECT_EQ(state.Servers[0].Name, "hub");
  EXPECT_EQ(app_.GetPeerLastContact("hub-key").unix_sec, 1'700'000'000);
  EXPECT_EQ(app_.GetPeerLastContact("unknown-key"), util::Time{});

  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "dataUpdated");
  EXPECT_EQ(events[0].second, json::array({nullptr}));

  // The same through the binding the pages use.
  auto bound = CallMethod(app_, "GetAgentState", json::array());
  ASSERT_TRUE(bound) << bound.error().msg;
  EXPECT_EQ((*bound)["Peers"][0]["Name"], "beta");
  EXPECT_EQ((*bound)["AppState"]["tunnel"], "Running");
}

// Entries are taken in order; the first missing or mistyped one empties its
// own field, ends the poll, leaves the later fields as they were and sends
// no event.
TEST_F(BackendTest, PartialReplyStopsThePollAtTheFirstBadEntry) {
  agent_.Answer("Daemon.GetAgentState", FullState("beta"));
  app_.PullAgentState();
  ASSERT_EQ(Events().size(), 1u);

  struct Case {
    std::string entry;
    Value replacement;  // monostate: the entry is left out
  };
  const Case cases[] = {{"Peers", Value{}}, {"Peers", Value{std::string("not a list")}}, {"WgPeers", Value{}}};
  for (const Case& c : cases) {
    ValueMap reply = FullState("gamma");
    models::Config other;
    other.Username = "someone-else";
    reply["Config"] = other;
    if (std::holds_alternative<std::monostate>(c.replacement)) reply.erase(c.entry);
    else reply[c.entry] = c.replacement;
    agent_.Answer("Daemon.GetAgentState", reply);
    app_.PullAgentState();

    const models::AgentState state = app_.GetAgentState();
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(state.Config.Username, "ann") << "fields after the bad entry keep their values";
    if (c.entry == "Peers") {
      EXPECT_TRUE(state.Peers.empty());
      EXPECT_EQ(state.WgPeers.count("hub-key"), 1u);
    } else {
      EXPECT_EQ(state.Peers.at(0).Name, "gamma") << "entries before the bad one are taken";
      EXPECT_TRUE(state.WgPeers.empty());
    }
    EXPECT_EQ(Events().size(), 1u) << "no dataUpdated for an incomplete reply";
  }
}

TEST_F(BackendTest, ActionsBecomeTheirAgentCalls) {
  struct Case {
    std::string action;
    std::vector<std::string> methods;
    std::string key;
    Value value;
  };
  const Case cases[] = {
      {"tunnelstart", {"Daemon.TunnelControl"}, "Command", std::string("start")},
      {"tunnelstop", {"Daemon.TunnelControl"}, "Command", std::string("stop")},
      {"autostarton", {"Daemon.TunnelAutoStart"}, "Value", true},
      {"autostartoff", {"Daemon.TunnelAutoStart"}, "Value", false},
      {"logout", {"Daemon.Logout"}, "", Value{}},
      {"reboot-the-world", {}, "", Value{}},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    auto result = CallMethod(app_, "GoAction", json::array({c.action}));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.action) << "the action comes back as received";
    const auto calls = agent_.Calls();
    ASSERT_EQ(calls.size(), seen + c.methods.size());
    for (size_t i = 0; i < c.methods.size(); ++i) {
      EXPECT_EQ(calls[seen + i].first, c.methods[i]);
      if (!c.key.empty()) EXPECT_EQ(calls[seen + i].second.at(c.key), c.value);
    }
    seen = calls.size();
  }
}

// A change the agent refuses (a user outside the group kalvesta) or fails
// comes back to the page as the agent's words, sent once.
TEST_F(BackendTest, RefusedActionsComeBackAsErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"tunnelstop", "Daemon.TunnelControl"},
      {"tunnelstart", "Daemon.TunnelControl"},
      {"autostarton", "Daemon.TunnelAutoStart"},
  };
  for (const auto& [action, method] : cases) {
    SCOPED_TRACE(action);
    for (const std::string error : {"permission denied", "wireguard-go: exit status 1"}) {
      agent_.Refuse(method, error);
      const size_t before = agent_.Calls().size();
      auto result = CallMethod(app_, "GoAction", json::array({action}));
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().msg, error);
      EXPECT_EQ(agent_.Calls().size(), before + 1) << "asked once";
    }
    agent_.Refuse(method, "");
  }
}

// The login gate reads Config: after a poll it is the agent's copy, so a
// login or logout from the command line shows on the pages.
TEST_F(BackendTest, ConfigFollowsTheAgentOnceItAnswers) {
  const auto gate_says = [&] {
    auto text = CallMethod(app_, "Config", json::array());
    return text ? json::parse(text->get<std::string>())["Authenticated"] == true : false;
  };
  EXPECT_FALSE(gate_says()) << "before a poll: the program's own copy";
  for (const bool logged_in : {true, false, true}) {
    ValueMap state = FullState("beta");
    models::Config cfg = *common::Find<models::Config>(state, "Config");
    cfg.Authenticated = logged_in;
    state["Config"] = cfg;
    state["Authenticated"] = logged_in;
    agent_.Answer("Daemon.GetAgentState", state);
    app_.PullAgentState();
    EXPECT_EQ(gate_says(), logged_in);
  }
  // The page's own logout shows at once, before the next poll.
  ASSERT_TRUE(CallMethod(app_, "GoAction", json::array({"logout"})));
  EXPECT_FALSE(gate_says());
  EXPECT_FALSE(app_.GetAgentState().Authenticated);
}

// An agent away for long is one line in the log, not two a second; its
// return is one more.
TEST_F(BackendTest, AnAbsentAgentIsLoggedOnceAndItsReturnOnce) {
  const std::string log = dir_.File("ui.log");
  logging::EnableLogging(log, logging::Level::Debug);
  agent_.Refuse("Daemon.GetAgentState", "agent busy");
  for (int i = 0; i < 5; ++i) app_.PullAgentState();
  agent_.Refuse("Daemon.GetAgentState", "");
  agent_.Answer("Daemon.GetAgentState", FullState("beta"));
  for (int i = 0; i < 3; ++i) app_.PullAgentState();
  agent_.Stop();
  for (int i = 0; i < 5; ++i) app_.PullAgentState();
  logging::ResetToDefault();
  const std::string text = testing::ReadText(log);
  const auto count = [&](std::string_view line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("could not get state data"), 2u) << text;
  EXPECT_EQ(count("The agent answers again"), 1u) << text;
  EXPECT_NE(text.find("agent busy"), std::string::npos) << "the first line says why";
}

TEST_F(BackendTest, UpdateRelaysReplacesTheListThenAsksForASync) {
  models::Peer host = NamedPeer("relay", "relay-key");
  host.PrivateDNS = "relay.acme.mesh";
  host.RelayHost = true;
  {
    std::unique_lock lock(config_.StoreMutex());
    config_.GetConfigInstance()->Wireguard.Peers = {host};
  }
  auto done = CallMethod(app_, "UpdateRelays",
                         json::array({{{"relayHost", "relay.acme.mesh"}, {"relayDestNames", "10.1.0.0/24,10.2.0.9"}}}));
  ASSERT_TRUE(done) << done.error().msg;
  const auto calls = agent_.Calls();
  ASSERT_EQ(agent_.MethodsCalled(),
            (std::vector<std::string>{"Daemon.SetRelays", "Daemon.SetRelays", "Daemon.RunAgentTask"}));
  const auto* cleared = common::Find<std::vector<models::Relay>>(calls[0].second, "Relays");
  ASSERT_NE(cleared, nullptr);
  EXPECT_TRUE(cleared->empty()) << "the host \"none\" first empties the list";
  const auto* relays = common::Find<std::vector<models::Relay>>(calls[1].second, "Relays");
  ASSERT_NE(relays, nullptr);
  ASSERT_EQ(relays->size(), 2u);
  EXPECT_EQ((*relays)[0].Node, "relay.acme.mesh");
  EXPECT_EQ((*relays)[1].Subnet, "10.2.0.9/32");

  // "none" only empties the list, then syncs.
  ASSERT_TRUE(CallMethod(app_, "UpdateRelays", json::array({{{"RELAYHOST", "none"}, {"relayDestNames", ""}}})));
  const auto more = agent_.MethodsCalled();
  EXPECT_EQ(std::vector<std::string>(more.begin() + 3, more.end()),
            (std::vector<std::string>{"Daemon.SetRelays", "Daemon.SetRelays", "Daemon.RunAgentTask"}));

  // Destinations without a relay host would be dropped: nothing is sent,
  // and the page is told why.
  auto dropped = CallMethod(app_, "UpdateRelays", json::array({{{"relayHost", "none"}, {"relayDestNames", "a.example"}}}));
  ASSERT_FALSE(dropped);
  EXPECT_NE(dropped.error().msg.find("Nothing was saved"), std::string::npos) << dropped.error().msg;
  EXPECT_EQ(agent_.MethodsCalled().size(), more.size());
}

TEST_F(BackendTest, LoginOutcomes) {
  // Confirmed: the name reaches the agent in lower case, and the
  // configuration the login gate reads says so at once.
  agent_.Answer("Daemon.LoginCentral", {{"Authenticated", true}, {"AuthToken", std::string()}, {"Error", std::string()}});
  auto reply = CallMethod(app_, "GoLogin", json::array({{{"username", "ANN"}, {"password", "pw-ann"}}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (json{{"Authenticated", true}, {"Error", ""}}));
  EXPECT_EQ(agent_.Calls().back().second.at("Username"), Value{std::string("ann")});
  EXPECT_EQ(agent_.Calls().back().second.at("Password"), Value{std::string("pw-ann")});
  auto config_text = CallMethod(app_, "Config", json::array());
  ASSERT_TRUE(config_text && config_text->is_string());
  const json config = json::parse(config_text->get<std::string>());
  EXPECT_EQ(config["Authenticated"], true);
  EXPECT_EQ(config["Wireguard"]["PrivateKey"], "") << "no secret reaches the pages";
  EXPECT_TRUE(app_.GetAgentState().Authenticated);

  // Refused by the central server.
  agent_.Answer("Daemon.LoginCentral", {{"Error", std::string("invalid username or password")}});
  reply = CallMethod(app_, "GoLogin", json::array({{{"Username", "ann"}, {"Password", "wrong"}}}));
  EXPECT_EQ(*reply, (json{{"Authenticated", false}, {"Error", "login failed"}}));

  // No agent to ask.
  agent_.Stop();
  reply = CallMethod(app_, "GoLogin", json::array({{{"username", "ann"}, {"password", "pw-ann"}}}));
  EXPECT_EQ(*reply, (json{{"Authenticated", false}, {"Error", "agent unavailable"}}));
  EXPECT_FALSE(app_.GetAgentState().Authenticated);
}

TEST_F(BackendTest, BindingRefusesUnknownMethodsAndMisshapedArguments) {
  const std::pair<std::string, json> bad[] = {
      {"NoSuchMethod", json::array()},
      {"GoAction", json::array()},
      {"GoAction", json::array({42})},
      {"GoLogin", json::array({"ann"})},
      {"GoLogin", json::array({{{"username", 7}}})},
      {"RelayHostEnable", json::array({"yes", ""})},
      {"GetPeerLastContact", json::object()},
  };
  for (const auto& [method, args] : bad) {
    auto result = CallMethod(app_, method, args);
    EXPECT_FALSE(result) << method << " " << args.dump();
  }
  EXPECT_TRUE(agent_.Calls().empty()) << "nothing reaches the agent";
  EXPECT_EQ(CallMethod(app_, "GetPeerLastContact", json::array({"nobody"})).value(), "0001-01-01T00:00:00Z");
}

TEST(NotificationServer, AnswersTheAgentAndKeepsALiveSocket) {
  common::RegisterTypes();
  testing::TempDir dir;
  const std::string path = dir.File("client.sock");
  std::atomic<int> opened{0};
  NotificationServer server;
  ASSERT_TRUE(server.Open(path, [&] { ++opened; }));
  std::jthread loop([&] { server.Run(); });

  rpcclient::RPCClient client;
  auto changed = client.ElevateCall("App.ConfigChanged", {}, path);
  ASSERT_TRUE(changed) << changed.error().msg;
  EXPECT_TRUE(changed->empty());
  EXPECT_TRUE(client.ElevateCall("App.ConfigChanged", {{"Surprise", int64_t{7}}}, path));
  EXPECT_TRUE(client.ElevateCall("App.OpenWindow", {{"Command", std::string("show")}}, path));
  EXPECT_EQ(opened.load(), 1);

  // A second instance may not take the socket of a running one.
  NotificationServer second;
  EXPECT_FALSE(second.Open(path));
  EXPECT_TRUE(client.ElevateCall("App.ConfigChanged", {}, path)) << "the first still answers";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  server.Stop();
  loop.join();
  // A file left behind by an instance that is gone is replaced.
  ASSERT_TRUE(second.Open(path));
}

}  // namespace
}  // namespace kv::app
