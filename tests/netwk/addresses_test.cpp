// Address texts: networks, address lists, host ranges, numbers and renderings.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netwk/netwk.h"

namespace kv::netwk {
namespace {

std::vector<std::string> Texts(const std::vector<IPNet>& nets) {
  std::vector<std::string> out;
  for (const IPNet& n : nets) out.push_back(n.String());
  return out;
}

TEST(ParseCIDR, ClearsHostBitsAndRejectsWhatIsNotAddressSlashPrefix) {
  const std::vector<std::pair<std::string, std::string>> good{
      {"10.1.2.3/24", "10.1.2.0/24"},     {"10.1.2.3/32", "10.1.2.3/32"},     {"10.1.2.3/0", "0.0.0.0/0"},
      {"172.16.255.255/12", "172.16.0.0/12"}, {"192.168.5.3/30", "192.168.5.0/30"}, {"fd00::1:2/64", "fd00::/64"},
      {"fd00::1/128", "fd00::1/128"},
  };
  for (const auto& [text, want] : good) {
    auto net = ParseCIDRtoIPNet(text);
    ASSERT_TRUE(net.has_value()) << text;
    EXPECT_EQ(net->String(), want) << text;
  }
  for (std::string bad : {"", "10.1.2.3", "10.1.2.3/", "/24", "10.1.2.3/33", "10.1.2.3/-1", "10.1.2.3/+8",
                          "10.1.2.3/2x", "10.1.2/24", "01.2.3.4/8", "256.1.1.1/8", " 10.1.2.3/24", "fd00::/129",
                          "bogus/32", "10.1.2.3/24/8"}) {
    auto net = ParseCIDRtoIPNet(bad);
    ASSERT_FALSE(net.has_value()) << bad << " gave " << net->String();
    EXPECT_EQ(net.error().msg, "invalid CIDR address: " + bad);
  }
}

TEST(ParseIPList, BareAddressesBecomeHostNetworksAndBadPiecesAreDropped) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"10.0.0.1, 10.0.1.0/24,bogus", {"10.0.0.1/32", "10.0.1.0/24"}},
      {"10.1.2.3/24", {"10.1.2.0/24"}},
      // "/32" is appended before trimming, so a blank after a bare address spoils it.
      {"  10.0.0.1,10.0.0.2 ,\t10.0.0.3/32\n", {"10.0.0.1/32", "10.0.0.3/32"}},
      {"", {}},
      {",,,", {}},
      {"10.0.0.1,", {"10.0.0.1/32"}},
      {"0.0.0.0/0", {"0.0.0.0/0"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Texts(ParseIPList(text)), want) << text;
}

TEST(IPsFromCIDR, HostAddressesInOrderWithoutNetworkAndBroadcast) {
  EXPECT_EQ(IPsFromCIDR("192.168.5.0/30"), (std::vector<std::string>{"192.168.5.1", "192.168.5.2"}));
  EXPECT_EQ(IPsFromCIDR("192.168.5.3/30"), (std::vector<std::string>{"192.168.5.1", "192.168.5.2"}));
  const auto wide = IPsFromCIDR("10.0.255.77/23");
  ASSERT_EQ(wide.size(), 510u);
  EXPECT_EQ(wide.front(), "10.0.254.1");
  EXPECT_EQ(wide[254], "10.0.254.255");  // crosses the byte boundary
  EXPECT_EQ(wide.back(), "10.0.255.254");
  EXPECT_EQ(IPsFromCIDR("192.168.1.0/24").size(), 254u);
  for (std::string none : {"192.168.5.0/31", "192.168.5.7/32", "bogus", "", "fd00::/120", "10.0.0.0/8"}) {
    EXPECT_TRUE(IPsFromCIDR(none).empty()) << none;
  }
}

TEST(IPtoInt, BigEndianNumberOrZero) {
  const std::vector<std::pair<std::string, uint32_t>> cases{
      {"192.168.1.1", 3232235777u}, {"10.0.0.1", 167772161u}, {"255.255.255.255", 4294967295u},
      {"0.0.0.0", 0u},             {"fd00::1", 0u},          {"::ffff:10.0.0.1", 0u},
      {"word", 0u},                {"", 0u},                 {"10.0.0.1/8", 0u},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IPtoInt(text), want) << text;
}

TEST(Rendering, AddressesMacsAndNetworks) {
  const std::vector<uint8_t> v4{192, 168, 1, 10};
  const std::vector<uint8_t> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 192, 168, 1, 10};
  const std::vector<uint8_t> v6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::vector<uint8_t> not_mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 255, 255, 192, 168, 1, 10};
  EXPECT_EQ(FormatIP(v4), "192.168.1.10");
  EXPECT_EQ(FormatIP(mapped), "192.168.1.10");
  EXPECT_EQ(FormatIP(v6), "fd00::1");
  EXPECT_NE(FormatIP(not_mapped), "192.168.1.10");
  EXPECT_EQ(FormatIP(std::vector<uint8_t>{1, 2, 3}), "");

  EXPECT_EQ(FormatMAC(std::vector<uint8_t>{0xa4, 0xbb, 0x6d, 0x01, 0x02, 0x03}), "a4:bb:6d:01:02:03");
  EXPECT_EQ(FormatMAC(std::vector<uint8_t>{}), "");

  const std::vector<uint8_t> mask24{255, 255, 255, 0}, holey{255, 0, 255, 0}, mask0{0, 0, 0, 0};
  EXPECT_EQ(NetworkOf(v4, mask24), (std::pair<std::string, std::string>{"192.168.1.0", "24"}));
  EXPECT_EQ(NetworkOf(v4, holey), (std::pair<std::string, std::string>{"192.0.1.0", "0"}));
  EXPECT_EQ(NetworkOf(v4, mask0), (std::pair<std::string, std::string>{"0.0.0.0", "0"}));
}

}  // namespace
}  // namespace kv::netwk
