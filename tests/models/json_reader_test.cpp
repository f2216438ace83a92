// The direct reader against the document decoder: whatever the direct reader
// takes, the document decoder takes too and reads the same way; everything
// else goes to the document decoder, so results and error texts never change.
#include <gtest/gtest.h>

#include <random>

#include "models/fixtures.h"
#include "models/json_reader.h"
#include "models/models.h"

namespace kv::models {
namespace {

// Decodes the text both ways over the same record; the direct reader's
// result is empty when it gave up.
template <Record T>
struct BothWays {
  std::optional<T> direct;
  T document;
  util::Status document_status;
};

template <Record T>
BothWays<T> Decode(const T& start, std::string_view text) {
  BothWays<T> both{std::nullopt, start, {}};
  T direct = start;
  if (detail::DirectReader(text).Document(direct)) both.direct = std::move(direct);
  both.document_status = detail::DecodeThroughDocument(both.document, text);
  return both;
}

TEST(DirectReader, ReadsPlainTextsAsTheDocumentDecoderDoes) {
  const Config start = fixtures::SampleConfig(2);
  const std::string nested64 = std::string(63, '[') + std::string(63, ']');
  const std::string cases[] = {
      ToJSON(fixtures::SampleConfig(3), Indent::TwoBlanks),
      ToJSON(fixtures::SampleConfig(0)),
      R"({"NodeName":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t","Username":"a\u0000b"})",
      "{\"NodeName\":\"B\xC3\xBCro \xE2\x82\xAC \xF0\x9D\x84\x9E \xEF\xBF\xBF \xF4\x8F\xBF\xBF\"}",
      " \t\r\n{ \"SyncInterval\" : -9223372036854775808 , \"Plan\" : null } \n",
      R"({"SyncInterval":9223372036854775807,"AutoStart":null,"Wireguard":null})",
      R"({"Other":[1,-0.5e+3,2E-2,0,-0,true,false,null,"x",{"a":{"b":[]}},[]],"Other":{}})",
      R"({"Other":[4.9e-324,123456789012345678901234567890,-1.7976931348623157e308]})",
      R"({"Wireguard":{"Peers":[],"Servers":null,"Relays":[{"Node":"n","Active":true},{}]}})",
      R"({"Wireguard":{"Peers":[null,{"Name":"p","LastHandshake":"2024-08-13T08:19:05.25+02:00"}]}})",
      R"({"Name\u0041":"not a field","Userna\u006de":"escaped key","Plan\u0000":"not a field"})",
      "{\"X\":" + nested64 + "}",
      "{}",
  };
  for (const std::string& text : cases) {
    const auto both = Decode(start, text);
    ASSERT_TRUE(both.document_status) << text << ": " << both.document_status.error().msg;
    ASSERT_TRUE(both.direct.has_value()) << "gave up on " << text;
    EXPECT_EQ(*both.direct, both.document) << text;
  }

  AgentState state;
  state.WgPeers["stale"] = WgPeer{};
  const auto maps = Decode(state, R"({"WgPeers":{"k1":{"ReceiveBytes":5,"AllowedIPs":["10.0.0.0/8",null]},"k2":null}})");
  ASSERT_TRUE(maps.direct.has_value());
  EXPECT_EQ(*maps.direct, maps.document);
  EXPECT_EQ(maps.direct->WgPeers.size(), 2u);
}

TEST(DirectReader, GivesUpOnAllElseAndTheResultIsTheDocumentDecoders) {
  const Config start = fixtures::SampleConfig(1);
  const std::string cases[] = {
      "", "null", "[]", "\"text\"", "{", "{}x", "{\"Plan\":\"a\",}", "{\"Plan\" \"a\"}", "{'Plan':'a'}",
      "\xEF\xBB\xBF{}",                            // byte-order mark
      R"({"Plan":"a","Plan":"b"})",                // the same field twice
      R"({"Wireguard":{"DNS":"a"},"Wireguard":{"PublicIP":"b"}})",
      "{\"Plan\":\"\xC0\xAF\"}",                   // overlong
      "{\"Plan\":\"\xED\xA0\x80\"}",               // surrogate as UTF-8
      "{\"Plan\":\"\xF4\x90\x80\x80\"}",           // past U+10FFFF
      "{\"Plan\":\"\xE2\x82\"}",                   // cut short
      "{\"Plan\":\"tab\there\"}",                  // raw control byte
      R"({"Plan":"\udc00"})", R"({"Plan":"\ud800x"})", R"({"Plan":"\ud800\u0041"})", R"({"Plan":"\x"})",
      R"({"Plan":"\u12"})",
      R"({"SyncInterval":1.5})", R"({"SyncInterval":1e3})", R"({"SyncInterval":9223372036854775808})",
      R"({"SyncInterval":-9223372036854775809})", R"({"SyncInterval":01})", R"({"SyncInterval":"60"})",
      R"({"Other":01})", R"({"Other":1.})", R"({"Other":-})", R"({"Other":1e})", R"({"Other":tru})",
      R"({"Other":nul})", R"({"Other":[1,]})", R"({"Other":{"a"}})", R"({"Other":{1:2}})",
      R"({"Other":1e99999})", R"({"Other":[-1E400]})", "{\"Other\":" + std::string(400, '9') + "}",
      R"({"AutoStart":1,"Username":"bob"})",
      R"({"Wireguard":{"Peers":[{"Name":"p","IsAlive":"yes"}],"ListenPort":51820}})",
      R"({"Wireguard":{"Peers":[{"LastHandshake":"yesterday"}]}})",
      R"({"Wireguard":{"Peers":{}}})",
      "{\"X\":" + std::string(64, '[') + std::string(64, ']') + "}",
  };
  for (const std::string& text : cases) {
    const auto both = Decode(start, text);
    EXPECT_FALSE(both.direct.has_value()) << "took " << text;
    Config through_face = start;
    const util::Status status = DecodeOver(through_face, text);
    ASSERT_EQ(status.has_value(), both.document_status.has_value()) << text;
    if (!status) {
      EXPECT_EQ(status.error().msg, both.document_status.error().msg) << text;
    }
    EXPECT_EQ(through_face, both.document) << text;
  }
  AgentState state;
  const auto maps = Decode(state, R"({"WgPeers":{"k":{},"k":{"ReceiveBytes":1}}})");
  EXPECT_FALSE(maps.direct.has_value()) << "a key twice in a map";
}

// Damaged copies of a real file: the direct reader never takes one the
// document decoder refuses, nor reads one differently.
TEST(DirectReader, NeverDisagreesOnDamagedFiles) {
  Config sample = fixtures::SampleConfig(3);
  sample.NodeName = "B\xC3\xBCro \xF0\x9D\x84\x9E";
  sample.Wireguard.Peers[1].Description = "tab\tquote\"nul";
  const std::string text = ToJSON(sample, Indent::TwoBlanks);
  const std::string noise = "{}[]:,\"\\ 0-.eE+tfnu\x01\x7f\xC3\xED\xF0\xBF\x80";
  std::mt19937 rng(20261216);
  int taken = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = text;
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      const size_t at = rng() % damaged.size();
      switch (rng() % 3) {
        case 0: damaged[at] = noise[rng() % noise.size()]; break;
        case 1: damaged.erase(at, 1 + rng() % 4); break;
        default: damaged.insert(at, 1, noise[rng() % noise.size()]); break;
      }
    }
    const auto both = Decode(Config{}, damaged);
    if (!both.direct) continue;
    ++taken;
    ASSERT_TRUE(both.document_status) << "took what the document decoder refuses:\n" << damaged;
    ASSERT_EQ(*both.direct, both.document) << damaged;
  }
  EXPECT_GT(taken, 100) << "the damage should leave some texts valid";
}

}  // namespace
}  // namespace kv::models
