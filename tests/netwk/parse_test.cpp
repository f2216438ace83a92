// Parsers of `ip`, sysctl and resolv.conf output on captured and hand-made
// text, the rules built on them, and what happens when `ip` is missing.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netwk/netwk.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace kv::netwk {
namespace {

std::string Fixture(const std::string& name) { return kv::testing::ReadText(std::string(KV_TEST_DATA) + "/netwk/" + name); }

TEST(IPAddrShowParse, CapturedOutputGivesOneTypedRecordPerLineInOrder) {
  const auto list = ParseIPAddrShow(Fixture("addr_show_all.txt"));
  const std::vector<IPInterface> want{
      {"lo", "127.0.0.1/8", "127.0.0.1", "8", "127.0.0.1/8", "loopback"},
      {"eth0", "192.168.50.10/24", "192.168.50.10", "24", "192.168.50.10/24", "primary"},
      {"eth0", "10.0.0.7/32", "10.0.0.7", "32", "10.0.0.7/32", "primary"},
      {"eth0", "192.168.50.11/24", "192.168.50.11", "24", "192.168.50.11/24", "alias"},
      {"kwg0", "100.127.130.1/16", "100.127.130.1", "16", "100.127.130.1/16", "wireguard"},
      {"wg-home", "10.9.0.1/24", "10.9.0.1", "24", "10.9.0.1/24", "wireguard"},
  };
  EXPECT_EQ(list, want);
}

TEST(IPAddrShowParse, TypeRulesApplyInOrder) {
  struct Case {
    std::string line, name, type;
  };
  const std::vector<Case> cases{
      // Secondary only counts when scope/global/secondary stand right after the address.
      {"3: eth0 inet 10.0.0.7/32 scope global secondary eth0\\ valid_lft forever preferred_lft forever", "eth0", "alias"},
      {"3: eth0 inet 10.0.0.7/24 brd 10.0.0.255 scope global secondary eth0\\ valid_lft forever", "eth0", "primary"},
      {"3: eth0 inet 10.0.0.7/32 scope global dynamic eth0", "eth0", "primary"},
      // Loopback wins over alias; alias wins over the tunnel names.
      {"1: lo inet 127.0.0.2/8 scope global secondary lo", "lo", "loopback"},
      {"4: wg0 inet 10.1.0.1/24 scope global secondary wg0", "wg0", "alias"},
      {"4: wg0 inet 10.1.0.1/24 scope global wg0", "wg0", "wireguard"},
      {"4: wg-home inet 10.1.0.1/24 scope global wg-home", "wg-home", "wireguard"},
      {"4: kwg0 inet 100.127.0.1/16 scope global kwg0", "kwg0", "wireguard"},
      {"4: lo0 inet 10.1.0.1/24", "lo0", "primary"},
      {"4: xwg0 inet 10.1.0.1/24", "xwg0", "primary"},
  };
  for (const Case& c : cases) {
    const auto list = ParseIPAddrShow(c.line);
    ASSERT_EQ(list.size(), 1u) << c.line;
    EXPECT_EQ(list[0].Name, c.name) << c.line;
    EXPECT_EQ(list[0].Type, c.type) << c.line;
  }
}

TEST(IPAddrShowParse, BackslashesAreRemovedBeforeSplitting) {
  // `ip -o` ends a record's first part with "\"; glued to a field it must go.
  const auto list = ParseIPAddrShow("3:\\ eth0\\ inet\\ 10.0.0.7/32\\ scope global secondary\\\n");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "eth0");
  EXPECT_EQ(list[0].CIDR, "10.0.0.7/32");
  EXPECT_EQ(list[0].Type, "alias");
}

TEST(IPAddrShowParse, MalformedOutputNeverCrashesAndSkipsShortLines) {
  std::string huge(1 << 20, 'x');
  huge += " y z 1.2.3.4/5\n";
  struct Case {
    std::string text;
    size_t records;
  };
  const std::vector<Case> cases{
      {"", 0},
      {"\n\n\n", 0},
      {"3: eth0 inet", 0},
      {"3: eth0\n\n2: x\n", 0},
      {std::string("\0\xff\x01 \x80 a b", 9), 1},
      {huge, 1},
      {"3: eth0 inet 10.0.0.7", 1},  // no "/": the prefix is empty
      {"\\\\\\\\", 0},
  };
  for (const Case& c : cases) {
    const auto list = ParseIPAddrShow(c.text);
    EXPECT_EQ(list.size(), c.records) << c.text.substr(0, 60);
  }
  const auto no_slash = ParseIPAddrShow("3: eth0 inet 10.0.0.7");
  ASSERT_EQ(no_slash.size(), 1u);
  EXPECT_EQ(no_slash[0].IP, "10.0.0.7");
  EXPECT_EQ(no_slash[0].Prefix, "");
}

TEST(DefaultRouteParse, InterfaceNameFollowsTheFirstDevWord) {
  EXPECT_EQ(ParseDefaultInterfaceName(Fixture("route_show_default.txt")).value_or("?"), "eth0");
  EXPECT_EQ(ParseDefaultInterfaceName(Fixture("route_show_default_no_via.txt")).value_or("?"), "eth0");
  EXPECT_EQ(ParseDefaultInterfaceName("default via 10.0.0.1\tdev\n  ppp0 metric 5\n").value_or("?"), "ppp0");
  EXPECT_EQ(ParseDefaultInterfaceName("x dev a\ndefault dev b").value_or("?"), "a");
  for (std::string text : {"", "default via 10.0.0.1", "default via 10.0.0.1 dev", "device eth0", "garbage\x01"}) {
    auto name = ParseDefaultInterfaceName(text);
    ASSERT_FALSE(name.has_value()) << text;
    EXPECT_EQ(name.error().msg, "interface name not found in command output");
  }
}

TEST(DefaultRouteParse, ShowDefaultInterfaceNeedsDevAsFourthPieceOfTheFirstLine) {
  EXPECT_EQ(ParseRouteShowDefaultInterface(Fixture("route_show_default.txt")), "eth0");
  const std::vector<std::pair<std::string, std::string>> cases{
      {Fixture("route_show_default_no_via.txt"), ""},  // default dev eth0: "dev" is the second piece
      {"default via 10.0.0.1 dev ppp0 proto dhcp metric 100\n", "ppp0"},
      {"default via 10.0.0.1 dev\n", ""},
      {"default via  10.0.0.1 dev eth0\n", ""},  // single-blank pieces: the double blank shifts them
      {"\ndefault via 10.0.0.1 dev eth0\n", ""},   // only the first line counts
      {"unicast via 10.0.0.1 dev eth0\n", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseRouteShowDefaultInterface(text), want) << text;
}

TEST(DefaultRouteParse, GatewayIsTheThirdBlankSeparatedPiece) {
  EXPECT_EQ(ParseDefaultGateway(Fixture("route_show_default.txt")), "192.168.50.1");
  EXPECT_EQ(ParseDefaultGateway("default via"), "");
  EXPECT_EQ(ParseDefaultGateway(""), "");
  EXPECT_EQ(ParseDefaultGateway("default  via 10.0.0.1"), "via");
}

TEST(RouteListParse, TheFirstWordOfALineMatchesTheDestination) {
  const std::string captured = Fixture("route_list_kwg0.txt");
  const std::vector<std::pair<std::string, bool>> cases{
      {"10.20.0.0/16", true},
      {"100.127.0.0/16", true},
      {"100.127.130.7", true},
      {"100.127.130.7/32", true},  // host routes are printed without /32
      {"100.127.130.0/32", false},
      {"10.20.0.0/32", false},
      {"0.0.0.0/0", false},
      {"100.127", false},
      {"scope", false},
      {"", false},
  };
  for (const auto& [dest, want] : cases) EXPECT_EQ(RouteListHas(captured, dest), want) << dest;
  EXPECT_FALSE(RouteListHas("default via 10.0.0.1 dev eth0\n", "0.0.0.0/0"));
  EXPECT_TRUE(RouteListHas("\n\n   10.1.0.0/16 scope link\n", "10.1.0.0/16"));
}

TEST(ForwardingParse, YesOnlyWhenTheLastPieceIsOne) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"net.ipv4.ip_forward = 1\n", true},
      {"net.ipv4.ip_forward = 0\n", false},
      {"net.ipv4.ip_forward = 11\n", false},
      {"sysctl: permission denied on key \"net.ipv4.ip_forward\"\n", false},
      {"1", true},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseForwarding(text), want) << text;
}

TEST(DNSParse, SecondBlankSeparatedPieceOfTheFirstNameserverLine) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"nameserver 127.0.0.53\n", "127.0.0.53"},
      {"nameserver\t127.0.0.53\n", ""},
      {"# generated\nsearch lan\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n", "10.0.0.1"},
      {"nameserver\nnameserver 10.0.0.2\n", ""},  // the first such line decides
      {"search lan\n", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseDNS(text), want) << text;

  kv::testing::TempDir dir;
  kv::testing::WriteText(dir.File("resolv.conf"), "options edns0\nnameserver 192.0.2.53\n");
  EXPECT_EQ(GetDNSFrom(dir.File("resolv.conf")), "192.0.2.53");
  EXPECT_EQ(GetDNSFrom(dir.File("missing")), "");
}

TEST(SenderIP, ForwardedHeaderFirstThenRemoteAddress) {
  EXPECT_EQ(GetSenderIP({{{"X-FORWARDED-FOR", "203.0.113.9"}}, "192.168.1.20:53114"}), "203.0.113.9");
  EXPECT_EQ(GetSenderIP({{{"x-forwarded-for", "203.0.113.9:80"}}, "192.168.1.20:53114"}), "203.0.113.9");
  EXPECT_EQ(GetSenderIP({{}, "192.168.1.20:53114"}), "192.168.1.20");
  EXPECT_EQ(GetSenderIP({{{"X-Forwarded-For", ""}}, "192.168.1.20:53114"}), "192.168.1.20");
  EXPECT_EQ(GetSenderIP({{}, ""}), "");
}

TEST(WaitForNetwork, ChecksAttemptsPlusOneTimesAndPausesAfterEachMiss) {
  struct Case {
    int attempts;
    std::optional<int> up_at_check;  // 1-based
    bool want;
    int checks, pauses;
  };
  const std::vector<Case> cases{
      {0, std::nullopt, false, 1, 1},
      {30, std::nullopt, false, 31, 31},
      {30, 1, true, 1, 0},
      {5, 3, true, 3, 2},
  };
  for (const Case& c : cases) {
    int checks = 0, pauses = 0;
    const bool up = WaitForNetworkWith(
        c.attempts,
        [&] {
          ++checks;
          return c.up_at_check && checks >= *c.up_at_check;
        },
        [&] { ++pauses; });
    EXPECT_EQ(up, c.want) << c.attempts;
    EXPECT_EQ(checks, c.checks) << c.attempts;
    EXPECT_EQ(pauses, c.pauses) << c.attempts;
  }
}

// With no `ip` on the search path every helper falls back to its not-found
// result. Only reading helpers run here: this test runs in the host's namespace.
TEST(MissingIpProgram, HelpersGiveTheirNotFoundResults) {
  kv::testing::TempDir empty_dir;
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", empty_dir.path().c_str(), 1);

  EXPECT_TRUE(IPAddrShow("").empty());
  EXPECT_FALSE(IsDefaultRoute());
  auto name = GetDefaultInterfaceName();
  ASSERT_FALSE(name.has_value());
  EXPECT_TRUE(name.error().msg.starts_with("failed to run command: ")) << name.error().msg;
  EXPECT_EQ(IPRouteShowDefaultInterface(), "");
  EXPECT_EQ(GetDefaultGateway(), "");
  EXPECT_FALSE(IPRouteExists("lo", "127.0.0.0/8"));
  EXPECT_EQ(GetDefaultInterface().name, "");

  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace kv::netwk
