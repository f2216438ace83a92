// Port forwarding: the example commands, the rules and relays a list of
// active forwards comes to, and what of a LAN-supplied name reaches nft.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elib/elib.h"

namespace kv::elib {
namespace {

emodels::Forward MakeForward(std::string name, std::string protocol, std::string method, int source_port,
                             std::string ip = "192.168.1.50", int port = 554) {
  emodels::Forward f;
  f.Name = std::move(name);
  f.Protocol = std::move(protocol);
  f.Method = std::move(method);
  f.SourcePort = source_port;
  f.IP = std::move(ip);
  f.PortNum = port;
  f.Enabled = true;
  return f;
}

TEST(CalcCommand, ByOpenAs) {
  models::Wireguard wg;
  wg.SecureIP = "100.64.0.5";
  wg.PrivateDNS = "edge.kalvesta";
  const CameraLogin camera{"cam", "s3cret"};
  const struct {
    std::string open_as;
    std::string want;
  } cases[] = {
      {"ftp", "ftp://edge.kalvesta:10002"},
      {"http", "http://edge.kalvesta:10002"},
      {"https", "https://edge.kalvesta:10002"},
      {"ssh", "ssh -p 10002 username@100.64.0.5"},
      {"rtsp", "rtsp://username:password@edge.kalvesta:10002/profile"},
      {"rtsps", "rtsps://username:password@edge.kalvesta:10002/profile"},
      {"ffplay", "ffplay -rtsp_transport tcp -i rtsp://cam:s3cret@100.64.0.5:10002/StdCh1"},
      {"rdp", ""},
      {"", ""},
      {"HTTP", ""},
      {"gopher", ""},
  };
  for (const auto& c : cases) {
    emodels::Forward f = MakeForward("x", "tcp", "forward", 10002);
    f.OpenAs = c.open_as;
    EXPECT_EQ(CalcCommand(f, wg, camera), c.want) << c.open_as;
  }
}

TEST(CalcCommand, CameraLoginIsAnInstallationSetting) {
  ::unsetenv("KALVESTA_CAMERA_USER");
  ::unsetenv("KALVESTA_CAMERA_PASSWORD");
  CameraLogin unset = CameraLoginSetting();
  EXPECT_EQ(unset.user, kCameraUserPlaceholder);
  EXPECT_EQ(unset.password, kCameraPasswordPlaceholder);
  ::setenv("KALVESTA_CAMERA_USER", "viewer", 1);
  ::setenv("KALVESTA_CAMERA_PASSWORD", "pw", 1);
  CameraLogin set = CameraLoginSetting();
  ::unsetenv("KALVESTA_CAMERA_USER");
  ::unsetenv("KALVESTA_CAMERA_PASSWORD");
  EXPECT_EQ(set.user, "viewer");
  EXPECT_EQ(set.password, "pw");
}

TEST(ForwardProtocols, Table) {
  EXPECT_EQ(ForwardProtocols("tcp"), (std::vector<std::string>{"tcp"}));
  EXPECT_EQ(ForwardProtocols("UDP"), (std::vector<std::string>{"udp"}));
  EXPECT_EQ(ForwardProtocols("Both"), (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_TRUE(ForwardProtocols("sctp").empty());
  EXPECT_TRUE(ForwardProtocols("").empty());
}

TEST(SanitizeNftText, KeepsOnlyTheSafeCharactersUpToTheLimit) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"rtsp", "rtsp"},
      {"Front door cam-2_v1.0", "Front door cam-2_v1.0"},
      {"a\" ; flush ruleset ; \"", "a  flush ruleset  "},
      {"x\\\"}\n{ accept", "x accept"},
      {"tab\there\r", "tabhere"},
      {"$(reboot)`id`", "rebootid"},
      {"caf\xc3\xa9", "caf"},
      {"", ""},
      {std::string(200, 'a'), std::string(kNftTextLimit, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeNftText(c.in), c.want) << c.in;
}

TEST(PlanForwards, RulesAndRelaysOfEachMethodAndProtocol) {
  const ForwardPlan plan = PlanForwards({
      MakeForward("rtsp", "both", "forward", 10001),
      MakeForward("http", "TCP", "Proxy", 10002, "192.168.1.51", 80),
      MakeForward("dns", "udp", "forward", 10003, "192.168.1.52", 53),
      MakeForward("both", "both", "proxy", 10004, "192.168.1.53", 5000),
      MakeForward("none", "tcp", "", 10005),
      MakeForward("odd", "sctp", "forward", 10006),
  });
  EXPECT_EQ(plan.rules, (std::vector<std::string>{
                            "tcp dport { 10001 } log prefix \"[nft] port-forward rtsp \" dnat to 192.168.1.50:554",
                            "udp dport { 10001 } log prefix \"[nft] port-forward rtsp \" dnat to 192.168.1.50:554",
                            "udp dport { 10003 } log prefix \"[nft] port-forward dns \" dnat to 192.168.1.52:53",
                        }));
  EXPECT_EQ(plan.relays, (std::vector<RelaySpec>{
                             {"0.0.0.0:10002", "192.168.1.51:80", "tcp"},
                             {"0.0.0.0:10004", "192.168.1.53:5000", "tcp"},
                             {"0.0.0.0:10004", "192.168.1.53:5000", "udp"},
                         }));
}

TEST(PlanForwards, DuplicateSourcePortsAllComeThroughInOrder) {
  // The chain's first rule wins for new connections; of two relays the
  // later replaces the earlier when they start.
  const ForwardPlan plan = PlanForwards({
      MakeForward("a", "tcp", "forward", 10001, "192.168.1.50", 80),
      MakeForward("b", "tcp", "forward", 10001, "192.168.1.60", 80),
      MakeForward("c", "tcp", "proxy", 10002, "192.168.1.50", 22),
      MakeForward("d", "tcp", "proxy", 10002, "192.168.1.60", 22),
  });
  ASSERT_EQ(plan.rules.size(), 2u);
  EXPECT_NE(plan.rules[0].find("dnat to 192.168.1.50:80"), std::string::npos);
  EXPECT_NE(plan.rules[1].find("dnat to 192.168.1.60:80"), std::string::npos);
  ASSERT_EQ(plan.relays.size(), 2u);
  EXPECT_EQ(plan.relays[1].target, "192.168.1.60:22");
}

TEST(PlanForwards, HostileOrBrokenForwardsNeverReachARule) {
  const ForwardPlan plan = PlanForwards({
      MakeForward("cam\"; flush ruleset; \"", "tcp", "forward", 10001),
      MakeForward("bad ip", "tcp", "forward", 10002, "192.168.1.50; flush ruleset"),
      MakeForward("name ip", "tcp", "proxy", 10003, "printer.lan"),
      MakeForward("big source", "tcp", "forward", 70000),
      MakeForward("zero target", "tcp", "forward", 10004, "192.168.1.50", 0),
      MakeForward("negative", "udp", "proxy", -5),
  });
  EXPECT_EQ(plan.rules, (std::vector<std::string>{
                            "tcp dport { 10001 } log prefix \"[nft] port-forward cam flush ruleset  \" dnat to "
                            "192.168.1.50:554",
                        }));
  EXPECT_TRUE(plan.relays.empty());
}

}  // namespace
}  // namespace kv::elib
