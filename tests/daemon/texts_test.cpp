// What comes in from the local channel and the central server and ends in
// the configuration or in a request: texts that are not UTF-8, signed or
// out-of-range parts of a hub time, and a login answer nested without end.
#include <gtest/gtest.h>

#include <thread>

#include "daemon/daemon.h"
#include "daemon/served_daemon.h"
#include "rpcclient/rpcclient.h"
#include "support/temp_dir.h"

namespace kv::daemon {
namespace {

using common::ValueMap;
using nlohmann::json;

// ---------------------------------------------------------------- the local channel

class RelayTexts : public ServedDaemon {
 protected:
  models::Config Fresh() const override {
    models::Config cfg = models::NewConfigWithGUID("guid-1");
    cfg.AuthToken = "secret-token";
    cfg.Wireguard.Relays = {models::Relay{"b.mesh", "10.1.0.0/24", "10.1.0.0/24", true}};
    return cfg;
  }
  util::Result<ValueMap> SetRelays(std::vector<models::Relay> relays) {
    return Call("SetRelays", {{"Relays", std::move(relays)}});
  }
};

TEST_F(RelayTexts, RelaysWithTextsThatAreNotUtf8AreRefusedAndTheFileKeepsTheNodesIdentity) {
  const models::Config before = manager_->GetConfigCopy();
  for (const models::Relay& bad : {models::Relay{"node\xff", "10.2.0.0/24", "10.2.0.0/24", true},
                                   models::Relay{"c.mesh", "\xC3", "10.2.0.0/24", true},
                                   models::Relay{"c.mesh", "10.2.0.0/24", "10.2.0.0/24\xED\xA0\x80", false}}) {
    auto reply = SetRelays({models::Relay{"ok.mesh", "10.3.0.0/24", "10.3.0.0/24", true}, bad});
    ASSERT_FALSE(reply.has_value()) << bad.Node;
    EXPECT_NE(reply.error().msg.find("error converting relays: relay 2: "), std::string::npos) << reply.error().msg;
    EXPECT_NE(reply.error().msg.find("is not UTF-8"), std::string::npos) << reply.error().msg;
  }
  // The next start loads the same node, relays unchanged.
  models::ConfigManager next(dir_.File("config.json"), [] { return models::NewConfigWithGUID("fresh"); });
  EXPECT_EQ(next.GetConfigCopy(), before);

  auto good = SetRelays({models::Relay{"b\xC3\xBCro.mesh", "10.4.0.0/24", "10.4.0.0/24", true}});
  ASSERT_TRUE(good.has_value()) << good.error().msg;
  models::ConfigManager after(dir_.File("config.json"), [] { return models::NewConfigWithGUID("fresh"); });
  EXPECT_EQ(after.GetConfigCopy().Wireguard.Relays.at(0).Node, "b\xC3\xBCro.mesh");
  EXPECT_EQ(after.GetConfigCopy().Wireguard.PrivateKey, before.Wireguard.PrivateKey);
}

// ---------------------------------------------------------------- requests to the server

TEST(ServerTexts, RequestsAreUtf8WhateverTheRecordHolds) {
  models::Config cfg;
  cfg.NodeName = "laptop\xff";
  cfg.Username = "ann\xC3";
  const json body = DownloadRequestBody(cfg, LocalFacts{.hostname = "h\x80"});
  std::string text;
  ASSERT_NO_THROW(text = body.dump());
  EXPECT_EQ(json::parse(text).at("Nodename"), "laptop\xEF\xBF\xBD");
  EXPECT_EQ(json::parse(text).at("Hostname"), "h\xEF\xBF\xBD");

  const ValueMap login{{"Username", std::string("ann\xff")}, {"Password", std::string("p\xC3\xA9")}};
  ASSERT_NO_THROW(text = ValueMapToJSON(login).dump());
  EXPECT_EQ(json::parse(text), (json{{"Username", "ann\xEF\xBF\xBD"}, {"Password", "p\xC3\xA9"}}));
}

// ---------------------------------------------------------------- answers of the server

TEST(ServerTexts, AnswersThatAreNotUtf8AreRefusedWhole) {
  const std::string name = "{\"Error\":\"\",\"Name\":\"hub\xff\"}";
  EXPECT_FALSE(ParseDownloadResponse(name, json::object()).has_value());
  EXPECT_FALSE(JSONObjectToValueMap(name).has_value());
}

TEST(ServerTexts, HubTimesWithSignsOrOutOfRangeZonesAreRefused) {
  for (const char* bad : {"2024-08-13 08:19:05.-5 +0000 UTC", "2024-08-13 08:19:05.+5 +0000 UTC",
                          "2024-08-13 08:19:-5 +0000 UTC", "2024-08-13 -8:19:05 +0000 UTC",
                          "2024-08-13 08:19:05 +-100 UTC", "2024-08-13 08:19:05 +0099 UTC",
                          "2024-08-13 08:19:05 +2500 UTC", "2024-08-+3 08:19:05 +0000 UTC"})
    EXPECT_FALSE(ParseHubHandshake(bad).has_value()) << bad;
  auto t = ParseHubHandshake("2024-08-13 08:19:05.000000005 -0930 X");
  ASSERT_TRUE(t.has_value()) << t.error().msg;
  EXPECT_EQ(t->RFC3339(), "2024-08-13T08:19:05.000000005-09:30");
}

TEST(ServerTexts, DeeplyNestedLoginAnswersAreAClearError) {
  constexpr int kLevels = 100'000;
  const std::string deep = R"({"Error":"","x":)" + std::string(kLevels, '[') + std::string(kLevels, ']') + "}";
  auto map = JSONObjectToValueMap(deep);
  ASSERT_FALSE(map.has_value());
  EXPECT_NE(map.error().msg.find("nests deeper"), std::string::npos) << map.error().msg;

  // Ordinary nesting still comes back as the value's text.
  auto nested = JSONObjectToValueMap(R"({"Error":"","x":[[[{"a":[1]}]]]})");
  ASSERT_TRUE(nested.has_value()) << nested.error().msg;
  EXPECT_EQ(std::get<std::string>(nested->at("x")), R"([[[{"a":[1]}]]])");
  EXPECT_EQ(std::get<std::string>(nested->at("Error")), "");
}

}  // namespace
}  // namespace kv::daemon
