#include <gtest/gtest.h>

#include <regex>

#include "screens/screens.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace kv::screens {
namespace {

using models::WgPeer;
using util::Time;

const Time kNow = Time::FromUnix(1723530000, 0, 0);

models::Peer Named(std::string key, std::string dns, std::string ip) {
  models::Peer p;
  p.PublicKey = std::move(key);
  p.PrivateDNS = std::move(dns);
  p.SecureIP = std::move(ip);
  return p;
}

WgPeer Live(std::string key, std::string endpoint, int64_t seconds_ago, int64_t rx, int64_t tx) {
  WgPeer p;
  p.PublicKey = std::move(key);
  p.Endpoint = std::move(endpoint);
  if (seconds_ago >= 0) p.LastHandshakeTime = Time::FromUnix(kNow.unix_sec - seconds_ago, 0, 0);
  p.ReceiveBytes = rx;
  p.TransmitBytes = tx;
  p.PersistentKeepaliveInterval = 25'000'000'000;
  p.AllowedIPs = {"100.64.0.2/32", "10.20.0.0/24"};
  return p;
}

const std::string kHub = "HUBxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx0=";
const std::string kZed = "ZEDxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx0=";
const std::string kAmy = "AMYxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx0=";
const std::string kOdd = "ODDxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx0=";

WgScreenInput Sample() {
  WgScreenInput in;
  in.now = kNow;
  in.interface_address = [](const std::string& name) { return name == "kwg0" ? "100.64.0.1" : ""; };
  in.config.Wireguard.PrivateDNS = "laptop.mesh";
  in.config.Wireguard.Servers = {Named(kHub, "hub.mesh", "100.64.0.254"), Named(kAmy, "server-amy", "100.64.0.200")};
  in.config.Wireguard.Peers = {Named(kZed, "zed.mesh", "100.64.0.9"), Named(kAmy, "amy.mesh", "100.64.0.3")};
  wireguard::Device dev;
  dev.name = "kwg0";
  dev.public_key = "SELFxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx0=";
  dev.listen_port = 51820;
  // The hub comes first and stays first; the rest are sorted by mesh name.
  dev.peers = {Live(kHub, "203.0.113.5:51820", 45, 1536, 1048576), Live(kZed, "192.0.2.9:51820", 7203, 1023, 0),
               Live(kOdd, "", -1, 0, 0), Live(kAmy, "192.0.2.3:51820", 65, 5LL << 30, 1024)};
  wireguard::Device empty;
  empty.name = "wg9";
  empty.public_key = "EMPTYxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx=";
  empty.listen_port = 0;
  in.devices = {dev, empty};
  return in;
}

TEST(WgTables, LayoutsMatchGoldenText) {
  const struct {
    WgLayout layout;
    const char* golden;
  } cases[] = {
      {WgLayout::Table, "wg_table.txt"},
      {WgLayout::WideTable, "wg_wide.txt"},
      {WgLayout::Blocks, "wg_blocks.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderWG(Sample(), "", c.layout),
              kv::testing::ReadText(std::string(KV_TEST_DATA) + "/screens/" + c.golden))
        << c.golden;
  }
}

// Without a terminal the blocks are the same text with no attribute at all.
TEST(WgTables, BlocksWithoutColourAreThePlainText) {
  WgScreenInput in = Sample();
  in.colour = false;
  const std::string plain = RenderWG(in, "", WgLayout::Blocks);
  const std::string coloured = kv::testing::ReadText(std::string(KV_TEST_DATA) + "/screens/wg_blocks.txt");
  EXPECT_EQ(plain, std::regex_replace(coloured, std::regex("\33\\[[0-9]+m"), ""));
  EXPECT_EQ(plain.find('\33'), std::string::npos);
  EXPECT_NE(plain.find("self: kwg0\n  public key: SELF"), std::string::npos) << plain;
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(WgTables, SearchFiltersPeersButKeepsDeviceLines) {
  const std::string by_name = RenderWG(Sample(), "zed", WgLayout::Table);
  EXPECT_NE(by_name.find("zed.mesh"), std::string::npos);
  EXPECT_EQ(by_name.find("amy.mesh"), std::string::npos);
  EXPECT_EQ(by_name.find("hub.mesh"), std::string::npos);
  EXPECT_NE(RenderWG(Sample(), "203.0.113", WgLayout::Table).find("hub.mesh"), std::string::npos);
  EXPECT_NE(RenderWG(Sample(), "100.64.0.3", WgLayout::Table).find("amy.mesh"), std::string::npos);

  const std::string none = RenderWG(Sample(), "no-such-peer", WgLayout::Table);
  EXPECT_EQ(Count(none, ".mesh   "), 2) << "only the two device lines name a node";
  EXPECT_NE(none.find("0.0.0.0:51820        \n\n"), std::string::npos) << "one empty line after the filtered peers";
}

TEST(WgTables, NoDevices) {
  WgScreenInput in = Sample();
  in.devices.clear();
  EXPECT_EQ(RenderWG(in, "", WgLayout::Blocks), "No WireGuard interfaces found\n");
}

TEST(WgTables, CountIECAndDurations) {
  const std::pair<int64_t, const char*> sizes[] = {
      {0, "0B"}, {1023, "1023B"}, {1024, "1.0K"}, {1536, "1.5K"}, {1048576, "1.0M"}, {5LL << 30, "5.0G"},
      {(1LL << 62), "4.0E"}};
  for (const auto& [n, want] : sizes) EXPECT_EQ(CountIEC(n), want) << n;
  const std::pair<int64_t, const char*> spans[] = {{0, "0s"}, {45, "45s"}, {65, "1m5s"}, {7203, "2h0m3s"}};
  for (const auto& [s, want] : spans) EXPECT_EQ(FormatSeconds(s), want) << s;
  EXPECT_EQ(HandshakeAge(Time{}, kNow), "-");
  EXPECT_EQ(HandshakeAge(Time::FromUnix(kNow.unix_sec - 45, 600'000'000, 0), kNow), "44s");
  EXPECT_EQ(HandshakeAge(Time::FromUnix(kNow.unix_sec - 45, 400'000'000, 0), kNow), "45s");
}

TEST(WgTables, GetIfIPOfLoopbackAndMissing) {
  EXPECT_EQ(GetIfIP("lo").value_or("?"), "127.0.0.1");
  EXPECT_EQ(GetIfIP("no-such-if0").value_or("?"), "");
}

}  // namespace
}  // namespace kv::screens
