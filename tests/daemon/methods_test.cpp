// The "Daemon" methods over a real local-channel socket in a temporary
// folder, against a configuration holder of the test's own.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "daemon/daemon.h"
#include "daemon/served_daemon.h"
#include "logging/logging.h"
#include "rpcclient/rpcclient.h"
#include "support/temp_dir.h"

namespace kv::daemon {
namespace {

using common::ValueMap;

class Methods : public ServedDaemon {
 protected:
  models::Config Fresh() const override {
    models::Config cfg = models::NewConfigWithGUID("guid-1");
    cfg.AuthToken = "secret-token";
    cfg.Authenticated = true;
    models::Peer peer;
    peer.Name = "b";
    peer.PublicKey = "KEYB";
    peer.LastHandshake = util::Time::FromUnix(util::Time::Now().unix_sec - 30);
    cfg.Wireguard.Peers = {peer};
    cfg.Wireguard.Relays = {models::Relay{"b.mesh", "10.1.0.0/24", "10.1.0.0/24", true}};
    return cfg;
  }
  void TearDown() override {
    ServedDaemon::TearDown();
    logging::SetLevel(logging::Level::Info);
  }
};

TEST_F(Methods, MissingOrWrongArgumentsAnswerTheirText) {
  struct Case {
    std::string method;
    ValueMap args;
    std::string error;
  } cases[] = {
      {"SetLogLevel", {}, "error settings log level"},
      {"SetLogLevel", {{"LogLevel", int64_t{3}}}, "error settings log level"},
      {"SetLogLevel", {{"LogLevel", std::string("loud")}}, "error setting log level: "},
      {"SetRelays", {{"Relays", std::string("none")}}, "error converting relays"},
      {"SetRelay", {}, "error converting relaying"},
      {"TunnelAutoStart", {{"Value", std::string("yes")}}, "TunnelAutoStart: missing command"},
      {"TunnelControl", {{"Command", true}}, "TunnelControl: missing command"},
      {"RunAgentTask", {}, "RunAgentTask: missing command"},
      {"RunRoutesUpdate", {{"Task", int64_t{1}}}, "RunRoutesUpdate: missing command"},
      {"ScannerControl", {}, "ScannerControl: missing command"},
      {"GetPeerLastContact", {}, "GetPeerLastContact: argument \"PublicKey\" is missing"},
      {"LoginCentral", {{"Username", int64_t{1}}}, "login: argument \"Username\" is a"},
      {"NoSuchMethod", {}, ""},
  };
  for (const auto& c : cases) {
    auto reply = Call(c.method, c.args);
    ASSERT_FALSE(reply.has_value()) << c.method;
    EXPECT_TRUE(reply.error().msg.starts_with(c.error)) << c.method << ": " << reply.error().msg;
  }
  // The agent is still there.
  EXPECT_TRUE(Call("Version").has_value());
}

TEST_F(Methods, LogLevelChangesAtOnceAndNotTheFile) {
  auto set = Call("SetLogLevel", {{"LogLevel", std::string("warn")}});
  ASSERT_TRUE(set.has_value()) << set.error().msg;
  EXPECT_EQ(std::get<std::string>((*set)["LogLevel"]), "warning");
  EXPECT_EQ(std::get<std::string>((*Call("GetLogLevel"))["LogLevel"]), "warning");
  EXPECT_FALSE(Call("SetLogLevel", {{"LogLevel", std::string("loud")}}).has_value());
  EXPECT_EQ(std::get<std::string>((*Call("GetLogLevel"))["LogLevel"]), "warning");
  EXPECT_EQ(manager_->GetConfigCopy().LogLevel, "info");
}

TEST_F(Methods, RepliesNeverCarryTheSecrets) {
  auto state = Call("GetAgentState");
  ASSERT_TRUE(state.has_value()) << state.error().msg;
  EXPECT_EQ(std::get<std::string>((*state)["AuthToken"]), "");
  const auto& cfg = std::get<models::Config>((*state)["Config"]);
  EXPECT_EQ(cfg.AuthToken, "");
  EXPECT_EQ(cfg.Wireguard.PrivateKey, "");
  EXPECT_EQ(cfg.GUID, "guid-1");
  EXPECT_TRUE(std::get<bool>((*state)["Authenticated"]));
  // Words nobody set yet are still "Unknown".
  EXPECT_FALSE(std::get<models::AppState>((*state)["AppState"]).Sync.empty());

  auto json = Call("GetConfig");
  ASSERT_TRUE(json.has_value());
  const std::string& text = std::get<std::string>((*json)["config"]);
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  EXPECT_EQ(text.find(manager_->GetConfigCopy().Wireguard.PrivateKey), std::string::npos);
}

// The state's large parts are kept encoded between calls: a change of the
// configuration must show at the next call, and the reply keeps its shape.
TEST_F(Methods, AgentStateFollowsEveryChangeOfTheConfiguration) {
  const auto state = [&] {
    auto got = Call("GetAgentState");
    EXPECT_TRUE(got.has_value()) << got.error().msg;
    return got.value_or(ValueMap{});
  };
  const ValueMap first = state();
  std::set<std::string> keys;
  for (const auto& [key, value] : first) keys.insert(key + ":" + std::string(common::TypeName(value)));
  EXPECT_EQ(keys, (std::set<std::string>{"AppState:AppState", "AuthToken:text", "Authenticated:flag",
                                         "Config:Config", "LastSync:Time", "LastSyncError:text", "LastSyncOK:flag",
                                         "Peers:PeerList", "WgPeers:WgPeerMap"}));
  EXPECT_EQ(state(), first);  // asked again, nothing changed

  ASSERT_TRUE(Call("SetRelays", {{"Relays", std::vector<models::Relay>{}}}).has_value());
  ASSERT_TRUE(Call("TunnelAutoStart", {{"Value", false}}).has_value());
  const ValueMap second = state();
  const auto& cfg = std::get<models::Config>(second.at("Config"));
  EXPECT_TRUE(cfg.Wireguard.Relays.empty());
  EXPECT_FALSE(cfg.AutoStart);
  EXPECT_EQ(cfg.AuthToken, "");
  EXPECT_EQ(second.at("Peers"), first.at("Peers"));

  ASSERT_TRUE(Call("Logout").has_value());
  const ValueMap third = state();
  EXPECT_FALSE(std::get<bool>(third.at("Authenticated")));
  EXPECT_FALSE(std::get<models::Config>(third.at("Config")).Authenticated);
}

TEST_F(Methods, CurrentPeersAreAliveByTheirHandshake) {
  auto peers = Call("GetCurrentPeers");
  ASSERT_TRUE(peers.has_value());
  const auto& list = std::get<std::vector<models::Peer>>((*peers)["Peers"]);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].IsAlive);
  EXPECT_FALSE(manager_->GetConfigCopy().Wireguard.Peers[0].IsAlive);
  auto contact = Call("GetPeerLastContact", {{"PublicKey", std::string("unknown")}});
  ASSERT_TRUE(contact.has_value());
  EXPECT_TRUE(std::get<util::Time>((*contact)["LastContact"]).IsZero());
}

TEST_F(Methods, RelaysAutoStartAndLogoutAreSaved) {
  auto relays = Call("SetRelays", {{"Relays", std::vector<models::Relay>{}}});
  ASSERT_TRUE(relays.has_value()) << relays.error().msg;
  EXPECT_NE(std::get<std::string>((*relays)["config"]).find("\"Relays\":null"), std::string::npos);
  ASSERT_TRUE(Call("SetRelay", {{"Relay", true}}).has_value());
  ASSERT_TRUE(Call("TunnelAutoStart", {{"Value", false}}).has_value());
  ASSERT_TRUE(Call("Logout").has_value());
  models::Config stored;
  ASSERT_TRUE(models::DecodeOver(stored, testing::ReadText(dir_.File("config.json"))).has_value());
  EXPECT_TRUE(stored.Wireguard.Relays.empty());
  EXPECT_TRUE(stored.Wireguard.RelayHost);
  EXPECT_FALSE(stored.AutoStart);
  EXPECT_FALSE(stored.Authenticated);
  EXPECT_EQ(stored.AuthToken, "");
  EXPECT_TRUE(Call("Ping").has_value());
}

}  // namespace
}  // namespace kv::daemon
