// The value model and the frames: every type travels whole, the registry
// gates the record types, handlers read their arguments with clear errors.
#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "common/common.h"
#include "common/fill.h"

namespace kv::common {
namespace {

using testing::Filled;
using util::Time;

// One value of every alternative, records with every field filled.
ValueMap EveryKindOfValue() {
  return {
      {"nil", std::monostate{}},
      {"text", std::string("line\nbreak \0 nul", 16)},
      {"text.empty", std::string()},
      {"flag", true},
      {"int.min", std::numeric_limits<int64_t>::min()},
      {"int.max", std::numeric_limits<int64_t>::max()},
      {"int.zero", int64_t{0}},
      {"float", 0.1},
      {"float.whole", 2.0},
      {"float.tiny", 5e-324},
      {"float.inf", -std::numeric_limits<double>::infinity()},
      {"AgentState", Filled<models::AgentState>()},
      {"AppState", Filled<models::AppState>()},
      {"Config", Filled<models::Config>()},
      {"Credentials", Filled<models::Credentials>()},
      {"Peer", Filled<models::Peer>()},
      {"Relay", Filled<models::Relay>()},
      {"Wireguard", Filled<models::Wireguard>()},
      {"Peers", Filled<std::vector<models::Peer>>()},
      {"Peers.none", std::vector<models::Peer>{}},
      {"Relays", Filled<std::vector<models::Relay>>()},
      {"time.zero", Time{}},
      {"time.east", Time::FromUnix(1723530000, 999'999'999, 14 * 3600)},
      {"time.west", Time::FromUnix(-1, 1, -(9 * 3600 + 30 * 60))},
      {"WgPeer", Filled<models::WgPeer>()},
      {"WgPeers", Filled<models::WgPeerMap>()},
      {"Auth", Filled<models::Auth>()},
  };
}

TEST(RegisterTypes, NamesTheRecordTypesInOrderAndMayRunTwice) {
  RegisterTypes();
  RegisterTypes();
  EXPECT_EQ(RegisteredTypeNames(),
            (std::vector<std::string>{"AgentState", "AppState", "Config", "Credentials", "Peer", "Relay",
                                      "Wireguard", "PeerList", "RelayList", "Time", "WgPeer", "WgPeerMap",
                                      "Auth"}));
}

// CTest runs each case in a process of its own, where nothing registered yet.
TEST(RegisterTypes, RecordTypesDoNotTravelBeforeIt) {
  if (!RegisteredTypeNames().empty()) GTEST_SKIP() << "types were registered earlier in this process";
  auto refused = EncodeFrame({{"Daemon.SetRelays", 1, ""}, {{"Relays", std::vector<models::Relay>{}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, "common: cannot encode \"Relays\": type RelayList is not registered");
  EXPECT_TRUE(EncodeFrame({{"Daemon.SetRelay", 1, ""}, {{"Relay", true}}}));

  RegisterTypes();
  auto frame = EncodeFrame({{"Daemon.SetRelays", 1, ""}, {{"Relays", std::vector<models::Relay>{}}}});
  EXPECT_TRUE(frame) << frame.error().msg;
}

TEST(Codec, EveryTypeRoundTripsWithAllFieldsAndTheHeader) {
  RegisterTypes();
  const ValueMap body = EveryKindOfValue();
  std::set<std::size_t> kinds;
  for (const auto& [key, value] : body) kinds.insert(value.index());
  ASSERT_EQ(kinds.size(), std::variant_size_v<Value>) << "a kind of value is missing from the table";

  for (const Header& header : {Header{"Daemon.GetAgentState", 0, ""},
                               Header{"App.ConfigChanged", std::numeric_limits<uint64_t>::max(),
                                      "sync - \"failed\"\n"}}) {
    const Message sent{header, body};
    auto frame = EncodeFrame(sent);
    ASSERT_TRUE(frame) << frame.error().msg;
    auto got = DecodeFrame(*frame);
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(got->header, sent.header);
    EXPECT_EQ(got->body, sent.body);
  }
}

TEST(Codec, ValuesEncodedAheadMakeTheSameFrame) {
  RegisterTypes();
  const Header header{"Daemon.GetAgentState", 42, ""};
  const ValueMap all = EveryKindOfValue();
  // Every other entry encoded ahead: the bytes are those of the plain frame.
  ValueMap values;
  EncodedMap encoded;
  bool ahead = false;
  for (const auto& [key, value] : all) {
    if ((ahead = !ahead)) {
      auto bytes = EncodedValue::Of(value);
      ASSERT_TRUE(bytes) << bytes.error().msg;
      encoded.emplace(key, *bytes);
    } else {
      values.emplace(key, value);
    }
  }
  std::string mixed = "old bytes of an earlier frame";
  ASSERT_TRUE(EncodeFrame(header, values, encoded, mixed));
  EXPECT_EQ(mixed, *EncodeFrame(Message{header, all}));

  // A key in both is sent once, as the value.
  encoded.emplace(values.begin()->first, *EncodedValue::Of(std::string("shadowed")));
  ASSERT_TRUE(EncodeFrame(header, values, encoded, mixed));
  auto got = DecodeFrame(mixed);
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(got->body, all);
}

TEST(Codec, TimesKeepTheirZoneNotJustTheInstant) {
  RegisterTypes();
  const Time east = Time::FromUnix(1723530000, 5, 2 * 3600);
  const Time utc = Time::FromUnix(1723530000, 5, 0);
  ASSERT_TRUE(east.SameInstant(utc));
  auto got = DecodeFrame(*EncodeFrame({{"m.m", 1, ""}, {{"t", east}}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<Time>(got->body.at("t")).offset_sec, 2 * 3600);
}

TEST(Codec, EncodingRefusesMessagesAboveTheFrameLimit) {
  const std::string big(kMaxFramePayload, 'x');
  auto refused = EncodeFrame({{"m.m", 1, ""}, {{"big", big}}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().msg.find("above the limit"), std::string::npos) << refused.error().msg;

  const std::string fits(kMaxFramePayload - 64, 'x');
  EXPECT_TRUE(EncodeFrame({{"m.m", 1, ""}, {{"big", fits}}}));
}

TEST(Value, LiteralsTakeTheAlternativeTheyRead) {
  // Handlers write {"Command", "start"} and {"Port", 88}: never a flag.
  EXPECT_TRUE(std::holds_alternative<std::string>(Value("start")));
  EXPECT_TRUE(std::holds_alternative<int64_t>(Value(88)));
  EXPECT_TRUE(std::holds_alternative<double>(Value(1.5)));
  EXPECT_TRUE(std::holds_alternative<bool>(Value(false)));
}

TEST(Arg, GivesTheValueOrSaysWhatIsWrong) {
  RegisterTypes();
  const ValueMap args = {{"Value", true}, {"Command", std::string("start")}, {"Relays", Filled<std::vector<models::Relay>>()}};

  EXPECT_EQ(Arg<bool>(args, "Value"), true);
  EXPECT_EQ(Arg<std::string>(args, "Command"), "start");
  EXPECT_EQ(Arg<std::vector<models::Relay>>(args, "Relays")->size(), 2u);

  struct Case {
    util::Result<bool> got;
    std::string error;
  };
  for (const auto& [got, error] : {Case{Arg<bool>(args, "Missing"), "argument \"Missing\" is missing"},
                                   Case{Arg<bool>(args, "Command"), "argument \"Command\" is a text, not a flag"},
                                   Case{Arg<bool>(args, "Relays"), "argument \"Relays\" is a RelayList, not a flag"}}) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().msg, error);
  }
  EXPECT_EQ(Arg<int64_t>(args, "Value").error().msg, "argument \"Value\" is a flag, not an int");

  EXPECT_NE(Find<bool>(args, "Value"), nullptr);
  EXPECT_EQ(Find<bool>(args, "Command"), nullptr);
  EXPECT_EQ(Find<bool>(args, "Missing"), nullptr);
}

}  // namespace
}  // namespace kv::common
