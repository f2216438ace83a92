// Hostile or broken frames: every one is refused with an error, none throws,
// none crashes, whatever the bytes.
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/common.h"
#include "common/fill.h"

namespace kv::common {
namespace {

using nlohmann::json;

std::string Prefix(std::size_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
std::string Framed(const std::string& payload) { return Prefix(payload.size()) + payload; }
std::string Msgpack(const json& doc) {
  std::string out;
  json::to_msgpack(doc, out);
  return out;
}
// A well-formed document around one body value.
std::string WithValue(const json& tagged) {
  return Framed(Msgpack(json::array({json::array({"Daemon.SetRelays", 7, ""}), {{"Relays", tagged}}})));
}
std::string Nested(int depth) { return std::string(depth, '\x91') + '\xc0'; }  // [[[...nil]]]

struct BadFrame {
  const char* name;
  std::string bytes;
  std::string error;  // a part of the error text
  bool header_seen;   // the request can still be answered
};

TEST(DecodeFrame, RefusesBrokenFramesWithAnError) {
  RegisterTypes();
  const std::vector<BadFrame> cases = {
      {"nothing", "", "short frame prefix", false},
      {"zero length", Prefix(0), "empty frame", false},
      {"above the limit", Prefix(kMaxFramePayload + 1) + "x", "above the limit", false},
      {"shorter than announced", Prefix(10) + "\x92\xc0", "announces 10 bytes but holds 2", false},
      {"longer than announced", Prefix(1) + "\xc0\xc0", "announces 1 bytes but holds 2", false},
      {"never-used type byte", Framed("\xc1"), "invalid MessagePack type byte 0xc1", false},
      {"truncated string", Framed("\xdb\xff\xff\xff\xff" "abc"), "truncated", false},
      {"array claims more than there is", Framed("\xdd\x7f\xff\xff\xff\xc0"), "truncated", false},
      {"trailing bytes", Framed("\xc0\xc0"), "trailing bytes", false},
      {"nested too deep", Framed(Nested(100000)), "nested too deep", false},
      {"not an array", Framed(Msgpack({{"method", "x"}})), "malformed message", false},
      {"sequence as text", Framed(Msgpack(json::array({json::array({"a.b", "7", ""}), json::object()}))),
       "malformed header", false},
      {"negative sequence", Framed(Msgpack(json::array({json::array({"a.b", -1, ""}), json::object()}))),
       "malformed header", false},
      {"body not a map", Framed(Msgpack(json::array({json::array({"a.b", 7, ""}), json::array()}))),
       "malformed body", true},
      {"untagged value", WithValue("relays"), "cannot decode \"Relays\": a value must be [type, payload]", true},
      {"unknown type", WithValue(json::array({"Gizmo", 1})), "unknown type \"Gizmo\"", true},
      {"flag that is text", WithValue(json::array({"flag", "yes"})), "flag: expected flag, got string", true},
      {"int out of range", WithValue(json::array({"int", std::numeric_limits<uint64_t>::max()})),
       "integer out of range", true},
      {"float that is int", WithValue(json::array({"float", 1})), "expected float", true},
      {"record that is a list", WithValue(json::array({"Peer", json::array()})), "expected Peer, got array", true},
      {"record field of the wrong type", WithValue(json::array({"Peer", {{"IsAlive", 1}}})),
       "Peer.IsAlive: expected flag, got number", true},
      {"list item field of the wrong type",
       WithValue(json::array({"PeerList", json::array({json::object(), {{"LastHandshake", "2024-08-13"}}})})),
       "PeerList[1].LastHandshake: expected time, got string", true},
      {"map item of the wrong type", WithValue(json::array({"WgPeerMap", {{"key", 5}}})),
       "WgPeerMap[key]: expected WgPeer, got number", true},
      {"time with too many nanoseconds", WithValue(json::array({"Time", json::array({0, 1000000000, 0})})),
       "Time: invalid time", true},
      {"time with a zone beyond a day", WithValue(json::array({"Time", json::array({0, 0, 90000})})),
       "Time: invalid time", true},
      {"time of two parts", WithValue(json::array({"Time", json::array({0, 0})})), "expected time", true},
      {"binary instead of text", WithValue(json::array({"text", json::binary({1, 2})})), "expected text", true},
  };
  for (const BadFrame& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeFrame(c.bytes);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().msg.find(c.error), std::string::npos) << got.error().msg;
    EXPECT_EQ(got.error().msg.rfind("common: ", 0), 0u) << got.error().msg;

    if (c.bytes.size() < kFramePrefixSize) continue;
    std::optional<Header> header;
    EXPECT_FALSE(DecodePayload(std::string_view(c.bytes).substr(kFramePrefixSize), &header));
    EXPECT_EQ(header.has_value(), c.header_seen);
  }
}

TEST(DecodeFrame, NestingUpToTheLimitIsAccepted) {
  // The walk and the parser agree on where the limit lies.
  const std::string inside = std::string(kMaxNesting - 3, '\x91') + '\xc0';
  std::string payload = "\x92\x93\xa3" "a.b" "\x01\xa0\x81\xa1k\x92\xa3nil";
  payload += inside;
  auto got = DecodeFrame(Framed(payload));
  ASSERT_FALSE(got);  // a nil tag with a non-nil payload, but parsed that deep
  EXPECT_NE(got.error().msg.find("expected nil, got array"), std::string::npos) << got.error().msg;

  auto too_deep = DecodeFrame(Framed(std::string("\x92\x93\xa3" "a.b" "\x01\xa0\x81\xa1k\x92\xa3nil") + '\x91' + inside));
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().msg.find("nested too deep"), std::string::npos) << too_deep.error().msg;
}

std::string U32(std::size_t n) { return Prefix(n); }
// A request whose one body value "X" is the tagged payload.
std::string RequestWith(const std::string& tagged) {
  return std::string("\x92\x93\xab" "Daemon.Ping" "\x01\xa0\x81\xa1X", 19) + tagged;
}

// A byte on the wire must not become hundreds in memory: lists and maps of
// empty records, and bodies of many empty values, are refused before they
// are built, while real records of any count still decode.
TEST(DecodeFrame, FewBytesNeverBecomeLargeRecords) {
  RegisterTypes();
  const std::size_t n = 100'000;
  std::string many_keys;
  for (std::size_t i = 0; i < n; ++i) many_keys += "\xa5" + fmt::format("{:05}", i) + "\x80";
  std::string many_nils;
  for (std::size_t i = 0; i < n; ++i) many_nils += "\xa5" + fmt::format("{:05}", i) + "\x92\xa3nil\xc0";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"list of empty peers", RequestWith("\x92\xa8PeerList\xdd" + U32(n) + std::string(n, '\x80'))},
      {"list of empty relays", RequestWith("\x92\xa9RelayList\xdd" + U32(n) + std::string(n, '\x80'))},
      {"map of empty statistics", RequestWith("\x92\xa9WgPeerMap\xdf" + U32(n) + many_keys)},
      {"body of many nils", std::string("\x92\x93\xab" "Daemon.Ping" "\x01\xa0\xdf", 17) + U32(n) + many_nils},
  };
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    auto got = DecodePayload(payload);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().msg.find("too much memory"), std::string::npos) << got.error().msg;
  }

  std::vector<models::Peer> peers(2000, testing::Filled<models::Peer>());
  auto frame = EncodeFrame({{"Daemon.GetCurrentPeers", 1, ""}, {{"Peers", peers}}});
  ASSERT_TRUE(frame);
  auto back = DecodeFrame(*frame);
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(std::get<std::vector<models::Peer>>(back->body.at("Peers")).size(), peers.size());
}

// Random bytes and damaged real frames: the decoder answers every one.
TEST(DecodeFrame, RandomAndDamagedBytesNeverCrash) {
  RegisterTypes();
  std::mt19937 rng(20240813);
  const std::string good = *EncodeFrame(
      {{"Daemon.GetAgentState", 3, ""}, {{"state", testing::Filled<models::AgentState>()}, {"n", int64_t{5}}}});
  ASSERT_TRUE(DecodeFrame(good));

  for (int i = 0; i < 3000; ++i) {
    std::string bytes;
    switch (i % 3) {
      case 0: {  // noise behind a plausible prefix
        std::string noise(rng() % 512, '\0');
        for (char& c : noise) c = static_cast<char>(rng());
        bytes = Framed(noise);
        break;
      }
      case 1: {  // a real frame with a few bytes changed
        bytes = good;
        for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k)
          bytes[kFramePrefixSize + rng() % (bytes.size() - kFramePrefixSize)] = static_cast<char>(rng());
        break;
      }
      default:  // a real frame cut short, its prefix fixed to match
        bytes = Framed(good.substr(kFramePrefixSize, rng() % (good.size() - kFramePrefixSize)));
    }
    auto got = DecodeFrame(bytes);
    if (i % 3 == 2) {
      EXPECT_FALSE(got) << "a cut frame decoded, case " << i;
    }
  }
}

}  // namespace
}  // namespace kv::common
