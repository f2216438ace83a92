// The answer parser against a real-shaped ProbeMatches and variations of it,
// and the Probe we send read back as XML.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "onvif/onvif.h"
#include "support/build_paths.h"
#include "util/util.h"

namespace kv::onvif {

void PrintTo(const Device& d, std::ostream* os) { *os << "{" << d.ID << ", \"" << d.Name << "\", " << d.XAddr << "}"; }

namespace {

constexpr std::string_view kOurId = "urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr std::string_view kNameScope = "onvif://www.onvif.org/name/Front%20Door%20Cam";

std::string Fixture() { return util::ReadFile(std::string(KV_TEST_DATA) + "/edgenode/onvif/probe_match.xml").value(); }

// Replaces every occurrence, so both tags of an element change together.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  EXPECT_NE(text.find(from), std::string::npos) << from;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

const Device kFrontDoor{.ID = "urn:uuid:2419d68a-2dd2-21b2-a205-bc51fe2a8c4e",
                        .Name = "Front Door Cam",
                        .XAddr = "http://192.168.1.64/onvif/device_service"};

TEST(ParseProbeMatchesTest, RealShapedAnswer) {
  EXPECT_EQ(ParseProbeMatches(Fixture(), kOurId), std::vector<Device>{kFrontDoor});
}

TEST(ParseProbeMatchesTest, Variations) {
  const std::string fixture = Fixture();
  const std::string match_start = "<wsdd:ProbeMatch>";
  const std::string match_end = "</wsdd:ProbeMatch>";
  const std::string one_match =
      fixture.substr(fixture.find(match_start), fixture.find(match_end) + match_end.size() - fixture.find(match_start));
  const std::string second_match =
      Replace(Replace(one_match, "2419d68a", "99999999"), "http://192.168.1.64/", "http://192.168.1.65/");
  Device second = kFrontDoor;
  second.ID = "urn:uuid:99999999-2dd2-21b2-a205-bc51fe2a8c4e";
  second.XAddr = "http://192.168.1.65/onvif/device_service";
  Device unnamed = kFrontDoor;
  unnamed.Name = "";

  struct Case {
    const char* what;
    std::string xml;
    std::vector<Device> want;
  };
  const std::vector<Case> cases = {
      {"no scopes at all", Replace(fixture, "wsdd:Scopes>", "wsdd:Other>"), {unnamed}},
      {"scopes without a name", Replace(fixture, kNameScope, "onvif://www.onvif.org/location/hall"), {unnamed}},
      {"UTF-8 and a plus sign in the name",
       Replace(fixture, kNameScope, "onvif://www.onvif.org/name/Caf%C3%A9+Cam"),
       {Device{kFrontDoor.ID, "Café+Cam", kFrontDoor.XAddr}}},
      {"a broken escape is kept", Replace(fixture, kNameScope, "onvif://www.onvif.org/name/Cam%2"),
       {Device{kFrontDoor.ID, "Cam%2", kFrontDoor.XAddr}}},
      {"upper-case scope host", Replace(fixture, kNameScope, "ONVIF://WWW.ONVIF.ORG/name/Gate"),
       {Device{kFrontDoor.ID, "Gate", kFrontDoor.XAddr}}},
      {"no XAddrs", Replace(fixture, "wsdd:XAddrs>", "wsdd:Other>"), {Device{kFrontDoor.ID, kFrontDoor.Name, ""}}},
      {"two matches in one answer", Replace(fixture, match_end, match_end + second_match), {kFrontDoor, second}},
      {"a match without an address is left out",
       Replace(fixture, match_end, match_end + Replace(one_match, "wsa:Address>", "wsa:Other>")),
       {kFrontDoor}},
      {"another probe's answer", Replace(fixture, kOurId, "urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3302"), {}},
      {"no RelatesTo", Replace(fixture, "wsa:RelatesTo>", "wsa:Other>"), {}},
      {"not SOAP", "<html><body>ProbeMatch</body></html>", {}},
      {"cut short", fixture.substr(0, fixture.size() / 2), {}},
      {"not XML", "\x01\x02 garbage <<<>>>", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseProbeMatches(c.xml, kOurId), c.want) << c.what;
}

TEST(ParseProbeMatchesTest, HugeAndHostileInputIsRefused) {
  const std::string fixture = Fixture();
  // Padding inside the scopes keeps the answer valid XML, so only the size
  // limit can refuse it.
  const std::string padded = Replace(fixture, kNameScope, std::string(kNameScope) + " " + std::string(kMaxAnswerBytes, 'x'));
  EXPECT_TRUE(ParseProbeMatches(padded, kOurId).empty());

  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<a>";
  EXPECT_TRUE(ParseProbeMatches(deep, kOurId).empty());

  // Entities are not expanded, so a "billion laughs" stays a few bytes.
  const std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "aaaaaaaaaa">)"
                             R"(<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>)" +
                             Replace(fixture.substr(fixture.find("<SOAP-ENV:Envelope")), "Front%20Door%20Cam", "&c;");
  const auto devices = ParseProbeMatches(laughs, kOurId);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_LT(devices[0].Name.size(), 16u);

  EXPECT_TRUE(ParseProbeMatches(fixture, "").empty());  // no probe id, nothing relates
}

TEST(BuildProbeTest, ReadsBackAsAVideoTransmitterProbe) {
  const std::string probe = BuildProbe(kOurId);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(probe.c_str())) << probe;
  const auto text = [&](const char* path) { return std::string(doc.select_node(path).node().text().get()); };
  EXPECT_EQ(text("/s:Envelope/s:Header/a:MessageID"), kOurId);
  EXPECT_EQ(text("/s:Envelope/s:Header/a:Action"), "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe");
  EXPECT_EQ(text("/s:Envelope/s:Header/a:To"), "urn:schemas-xmlsoap-org:ws:2005:04:discovery");
  EXPECT_EQ(text("/s:Envelope/s:Body/d:Probe/d:Types"), "dn:NetworkVideoTransmitter");
  EXPECT_EQ(doc.document_element().attribute("xmlns:s").value(), std::string("http://www.w3.org/2003/05/soap-envelope"));
}

}  // namespace
}  // namespace kv::onvif
