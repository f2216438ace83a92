#include <gtest/gtest.h>

#include "models/fixtures.h"
#include "models/models.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace kv::models {
namespace {

TEST(RecordJSON, EveryRecordRoundTripsWithAllFields) {
  AgentState s;
  s.Authenticated = true;
  s.AuthToken = "t";
  s.AppState.Tunnel = "Running";
  s.Peers = {fixtures::SamplePeer(1), fixtures::SamplePeer(2)};
  s.Servers = {fixtures::SamplePeer(3)};
  s.Config = fixtures::SampleConfig(3);
  s.WgPeers["yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="] =
      WgPeer{"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=", std::string(43, 'A') + "=", "192.0.2.1:51820",
             25'000'000'000, util::Time::FromUnix(1723530000, 7, 3600), 1 << 20, 1 << 21, {"10.0.0.0/8"}, 1};
  s.Test = "line\nbreak\t\x01";
  for (Indent indent : {Indent::Compact, Indent::TwoBlanks}) {
    AgentState back;
    ASSERT_TRUE(DecodeOver(back, ToJSON(s, indent)));
    EXPECT_EQ(back, s);
  }
}

TEST(RecordJSON, FileFormMatchesTheDocumentedLayout) {
  Config c = fixtures::SampleConfig(1);
  c.Wireguard.Peers[0].LastHandshakeHub = util::Time{};  // never set
  const std::string got = ToJSON(c, Indent::TwoBlanks);
  EXPECT_EQ(got, kv::testing::ReadText(std::string(KV_TEST_DATA) + "/config_one_peer.json"));
}

TEST(RecordJSON, EmptyListsAreNullAndEmptyMapsAreObjects) {
  AgentState s;
  const std::string compact = ToJSON(s);
  EXPECT_NE(compact.find("\"Peers\":null"), std::string::npos);
  EXPECT_NE(compact.find("\"WgPeers\":{}"), std::string::npos);
  EXPECT_NE(compact.find("\"internet\":\"Unknown\""), std::string::npos);
}

TEST(DecodeOver, LaysPresentKeysOverAndLeavesTheRest) {
  Config c = fixtures::SampleConfig(2);
  ASSERT_TRUE(DecodeOver(c, R"({"NodeName":"desk","Unknown":1,"Wireguard":{"Peers":null,"DNS":"10.0.0.53"}})"));
  EXPECT_EQ(c.NodeName, "desk");
  EXPECT_EQ(c.Username, "ann@example.org");
  EXPECT_TRUE(c.Wireguard.Peers.empty());
  EXPECT_EQ(c.Wireguard.DNS, "10.0.0.53");
  EXPECT_EQ(c.Wireguard.Relays.size(), 1u);
}

TEST(DecodeOver, WrongTypesAreReportedWhileWellTypedFieldsStillApply) {
  Config c;
  c.SyncInterval = 60;
  auto result = DecodeOver(c, R"({"SyncInterval":"sixty","Username":"bob","AutoStart":1,
                                  "Wireguard":{"Peers":[{"Name":"p","IsAlive":"yes"}],"ListenPort":51820}})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().msg, "json: cannot unmarshal number into field Config.AutoStart of type bool");
  EXPECT_EQ(c.SyncInterval, 60);
  EXPECT_EQ(c.Username, "bob");
  EXPECT_FALSE(c.AutoStart);
  ASSERT_EQ(c.Wireguard.Peers.size(), 1u);
  EXPECT_EQ(c.Wireguard.Peers[0].Name, "p");
  EXPECT_EQ(c.Wireguard.ListenPort, "");
}

TEST(DecodeOver, RejectsWhatIsNotARecordWithoutTouchingIt) {
  const Config before = fixtures::SampleConfig(1);
  const char* inputs[] = {"", "{", "[1,2]", "\"text\"", "null", "{\"Username\":\"x\",}",
                          "{\"SyncInterval\":1.5}", "{\"SyncInterval\":18446744073709551615}",
                          "{\"Wireguard\":{\"Peers\":[{\"LastHandshake\":\"yesterday\"}]}}"};
  for (const char* input : inputs) {
    Config c = before;
    EXPECT_FALSE(DecodeOver(c, input)) << input;
  }
  Config c = before;
  ASSERT_FALSE(DecodeOver(c, "{\"Username\":\"x\",}"));
  EXPECT_EQ(c, before) << "invalid JSON changes nothing";
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(DecodeOver(c, "{\"Wireguard\":" + deep + "}"));
}

TEST(DecodeOver, TimesKeepTheirZone) {
  Peer p;
  ASSERT_TRUE(DecodeOver(p, R"({"LastHandshake":"2024-08-13T08:19:05.25+02:00","LastContact":"0001-01-01T00:00:00Z"})"));
  EXPECT_EQ(p.LastHandshake.offset_sec, 7200);
  EXPECT_EQ(p.LastHandshake.RFC3339(), "2024-08-13T08:19:05.25+02:00");
  EXPECT_TRUE(p.LastContact.IsZero());
}

TEST(CheckConfigFile, RepairsOnlyANonTextLogLevel) {
  auto [fixed, changed] = CheckConfigFile(R"({"Username":"ann","LogLevel":4,"AutoStart":false})");
  EXPECT_TRUE(changed);
  EXPECT_EQ(fixed, "{\n  \"AutoStart\": false,\n  \"LogLevel\": \"info\",\n  \"Username\": \"ann\"\n}");

  const std::string text = R"({"LogLevel":"debug"})";
  EXPECT_EQ(CheckConfigFile(text), std::make_pair(text, false));
  EXPECT_EQ(CheckConfigFile("{\"Username\":1}"), std::make_pair(std::string("{\"Username\":1}"), false));
  EXPECT_EQ(CheckConfigFile("not json"), std::make_pair(std::string("not json"), false));
  EXPECT_EQ(CheckConfigFile("[4]"), std::make_pair(std::string("[4]"), false));
}

}  // namespace
}  // namespace kv::models
