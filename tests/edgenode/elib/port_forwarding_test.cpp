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

// The proxy range of the default edge settings, the node's own ports beside.
const SourcePortPolicy kPolicy{.first = 10000, .last = 11000, .node_ports = {88, 1080, 3997, 51820}};
constexpr const char* kMesh = "100.64.0.5";

std::string DnatRule(const std::string& protocol, int source, const std::string& name, const std::string& target) {
  return protocol + " dport { " + std::to_string(source) + " } log prefix \"[nft] port-forward " + name +
         " \" dnat to " + target;
}

TEST(PlanForwards, RulesAndRelaysOfEachMethodAndProtocol) {
  const ForwardPlan plan = PlanForwards(
      {
          MakeForward("rtsp", "both", "forward", 10001),
          MakeForward("http", "TCP", "Proxy", 10002, "192.168.1.51", 80),
          MakeForward("dns", "udp", "forward", 10003, "192.168.1.52", 53),
          MakeForward("both", "both", "proxy", 10004, "192.168.1.53", 5000),
          MakeForward("none", "tcp", "", 10005),
          MakeForward("odd", "sctp", "forward", 10006),
      },
      kPolicy, kMesh);
  EXPECT_EQ(plan.rules, (std::vector<RuleSpec>{
                            {DnatRule("tcp", 10001, "rtsp", "192.168.1.50:554"), "192.168.1.50:554"},
                            {DnatRule("udp", 10001, "rtsp", "192.168.1.50:554"), "192.168.1.50:554"},
                            {DnatRule("udp", 10003, "dns", "192.168.1.52:53"), "192.168.1.52:53"},
                        }));
  // Relays listen on the mesh address only, never on every interface.
  EXPECT_EQ(plan.relays, (std::vector<RelaySpec>{
                             {"100.64.0.5:10002", "192.168.1.51:80", "tcp", "192.168.1.51:80"},
                             {"100.64.0.5:10004", "192.168.1.53:5000", "tcp", "192.168.1.53:5000"},
                             {"100.64.0.5:10004", "192.168.1.53:5000", "udp", "192.168.1.53:5000"},
                         }));
  EXPECT_TRUE(plan.problems.empty());
}

TEST(PlanForwards, RefusedSourcePortsGiveProblemsAndTheFirstOfTwoKeepsItsPort) {
  const ForwardPlan plan = PlanForwards(
      {
          MakeForward("a", "tcp", "forward", 10001, "192.168.1.50", 80),
          MakeForward("b", "udp", "forward", 10001, "192.168.1.60", 80),   // taken by a
          MakeForward("c", "tcp", "proxy", 443, "192.168.1.50", 22),       // the node's HTTPS out
          MakeForward("d", "tcp", "forward", 1080, "192.168.1.60", 22),    // the SOCKS service
          MakeForward("e", "tcp", "proxy", 10002, "192.168.1.70", 22),
      },
      kPolicy, kMesh);
  ASSERT_EQ(plan.rules.size(), 1u);
  EXPECT_EQ(plan.rules[0].rule, DnatRule("tcp", 10001, "a", "192.168.1.50:80"));
  ASSERT_EQ(plan.relays.size(), 1u);
  EXPECT_EQ(plan.relays[0].target, "192.168.1.70:22");
  EXPECT_EQ(plan.problems, (std::vector<ForwardProblem>{
                               {"192.168.1.60:80", "Port 10001 is already used by another forward."},
                               {"192.168.1.50:22", "Use a source port from 10000 to 11000."},
                               {"192.168.1.60:22", "Port 1080 is used by this node itself."},
                           }));
}

TEST(PlanForwards, RelaysWaitForAMeshAddress) {
  const ForwardPlan plan = PlanForwards({MakeForward("web", "tcp", "proxy", 10002, "192.168.1.51", 80),
                                         MakeForward("ssh", "tcp", "forward", 10003, "192.168.1.51", 22)},
                                        kPolicy, "");
  EXPECT_TRUE(plan.relays.empty());
  EXPECT_EQ(plan.rules.size(), 1u) << "rules do not need the address";
  ASSERT_EQ(plan.problems.size(), 1u);
  EXPECT_EQ(plan.problems[0].forward, "192.168.1.51:80");
}

TEST(PlanForwards, HostileOrBrokenForwardsNeverReachARule) {
  const ForwardPlan plan = PlanForwards(
      {
          MakeForward("cam\"; flush ruleset; \"", "tcp", "forward", 10001),
          MakeForward("bad ip", "tcp", "forward", 10002, "192.168.1.50; flush ruleset"),
          MakeForward("name ip", "tcp", "proxy", 10003, "printer.lan"),
          MakeForward("big source", "tcp", "forward", 70000),
          MakeForward("zero target", "tcp", "forward", 10004, "192.168.1.50", 0),
          MakeForward("negative", "udp", "proxy", -5),
      },
      kPolicy, kMesh);
  EXPECT_EQ(plan.rules, (std::vector<RuleSpec>{
                            {DnatRule("tcp", 10001, "cam flush ruleset ", "192.168.1.50:554"), "192.168.1.50:554"},
                        }));
  EXPECT_TRUE(plan.relays.empty());
  EXPECT_EQ(plan.problems.size(), 5u);
  for (const ForwardProblem& p : plan.problems) EXPECT_EQ(p.forward.find(';'), std::string::npos) << p.forward;
}

TEST(SourcePortProblem, RangeNodePortsAndTakenPorts) {
  emodels::EdgeConfig edge;
  edge.Proxy.PortStart = 8000;
  edge.Proxy.PortRange = 1000;
  edge.Server.Port = "8088";
  edge.Socks.Port = 8090;
  models::Config node;
  node.Wireguard.ListenPort = "8820";
  const SourcePortPolicy policy = SourcePortPolicyOf(edge, node);
  const struct {
    int port;
    const char* want;  // empty: allowed
  } cases[] = {
      {8000, ""},
      {9000, ""},
      {7999, "Use a source port from 8000 to 9000."},
      {9001, "Use a source port from 8000 to 9000."},
      {8088, "Port 8088 is used by this node itself."},  // the site moved into the range
      {8090, "Port 8090 is used by this node itself."},
      {8820, "Port 8820 is used by this node itself."},
      {8500, "Port 8500 is already used by another forward."},
  };
  for (const auto& c : cases) {
    const auto problem = SourcePortProblem(c.port, policy, {8500});
    EXPECT_EQ(problem.value_or(""), c.want) << c.port;
  }
}

}  // namespace
}  // namespace kv::elib
