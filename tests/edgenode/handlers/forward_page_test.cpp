// The device page "/forward/{ip}" over real loopback HTTP with a temporary
// store: what it shows for a device's forwards, and what each form action
// stores, rebuilds and answers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <httplib.h>

#include "handlers/handlers.h"
#include "netwk/netwk.h"
#include "support/temp_dir.h"
#include "util/util.h"
#include "webserver/webserver.h"

namespace kv::handlers {
namespace {

constexpr const char* kDevice = "192.168.1.50";

// Whether the page holds a field of the value with the message under it.
bool FieldWithMessage(const std::string& body, const std::string& value, const std::string& message) {
  const std::string field = "value=\"" + value + "\">";
  const std::string feedback = "<div class=\"invalid-feedback\">" + message;
  for (size_t at = body.find(field); at != std::string::npos; at = body.find(field, at + 1)) {
    const size_t next = body.find_first_not_of(" \n", at + field.size());
    if (next != std::string::npos && body.compare(next, feedback.size(), feedback) == 0) return true;
  }
  return false;
}

class ForwardPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GT(BuildTemplatesHTML(), 0u); }

  ForwardPageTest() : store_(dir_.path()), sessions_(elib::SessionKey{9}) {
    EXPECT_TRUE(store_.Open());
    site_.sessions = &sessions_;
    site_.login = [](const std::string&, const std::string&) { return util::Result<bool>(false); };
    site_.node_config = [] {
      models::Config config;
      config.Wireguard.SecureIP = "100.64.0.5";
      config.Wireguard.PrivateDNS = "edge-5.mesh.test";
      return config;
    };
    site_.edge_config = [] {
      emodels::EdgeConfig config;
      config.Proxy.PortStart = 10000;
      config.Proxy.PortRange = 1000;
      return config;
    };
    site_.store = &store_;
    site_.setup_forwards = [this] { ++rebuilds_; };
    server_ = std::make_unique<webserver::WebServerInst>("127.0.0.1", "0",
                                                         Router(site_));
    server_->ManageServer(true);
    EXPECT_TRUE(server_->Running());
    const elib::Session session = sessions_.Start(elib::Session{elib::Auth{"admin", true, true}, ""});
    cookie_ = "user-session=" + sessions_.CookieValue(session);
    token_ = session.csrf;
    SaveCamera();
  }

  // A camera with ssh (enabled on 10001 by "forward"), rtsp and http rows.
  void SaveCamera() {
    emodels::Node node;
    node.Name = "Camera";
    node.Hostname = "cam.lan";
    node.IP = kDevice;
    node.IPint = netwk::IPtoInt(kDevice);
    emodels::Forward ssh = emodels::NewForward(node, 22, "ssh");
    ssh.Enabled = true;
    ssh.SourcePort = 10001;
    ssh.Method = "forward";
    ssh.OpenAs = "ssh";
    ssh.Command = "ssh -p 10001 username@100.64.0.5";
    node.Forwards = {ssh, emodels::NewForward(node, 554, "rtsp"), emodels::NewForward(node, 9000, "unknown")};
    ASSERT_TRUE(store_.SaveNode(node));
  }

  httplib::Client Client() const { return httplib::Client("127.0.0.1", server_->BoundPort()); }

  httplib::Result Get(const std::string& path) {
    auto res = Client().Get(path.c_str(), httplib::Headers{{"Cookie", cookie_}});
    EXPECT_TRUE(res) << path;
    return res;
  }

  // A post as the page sends it: from the site's origin, with the form token.
  httplib::Result Post(httplib::Params form, const std::string& path = std::string("/forward/") + kDevice) {
    form.emplace("csrf", token_);
    const httplib::Headers headers{{"Cookie", cookie_},
                                   {"Origin", "http://127.0.0.1:" + std::to_string(server_->BoundPort())}};
    auto res = Client().Post(path.c_str(), headers, form);
    EXPECT_TRUE(res) << path;
    return res;
  }

  // The form as the page sends it: name, notes and the three rows.
  static httplib::Params RowsForm(const std::string& action) {
    return {{"action", action},       {"name", "Front door"},   {"notes", "by the gate"},
            {"index", "0"},           {"index", "1"},           {"index", "2"},
            {"fwdname", "ssh"},       {"fwdname", "rtsp"},      {"fwdname", "web"},
            {"srcport", "10001"},     {"srcport", "10002"},     {"srcport", "10003"},
            {"protocol", "tcp"},      {"protocol", "both"},     {"protocol", "udp"},
            {"method", "forward"},    {"method", "proxy"},      {"method", "forward"},
            {"openas", "ssh"},        {"openas", "ffplay"},     {"openas", "http"},
            {"enable", "1"},          {"enable", "2"}};
  }

  emodels::Node Device() const { return store_.GetNode(kDevice); }

  kv::testing::TempDir dir_;
  emodels::Store store_;
  elib::Sessions sessions_;
  Site site_;
  std::atomic<int> rebuilds_ = 0;
  std::string cookie_;
  std::string token_;
  std::unique_ptr<webserver::WebServerInst> server_;
};

TEST_F(ForwardPageTest, ShowsTheDeviceItsActiveForwardsAndOneRowPerForward) {
  auto res = Get(std::string("/forward/") + kDevice);
  ASSERT_EQ(res->status, 200);
  const std::string& body = res->body;
  EXPECT_NE(body.find("Node: Camera"), std::string::npos);
  EXPECT_NE(body.find("<code>ssh -p 10001 username@100.64.0.5</code>"), std::string::npos);
  EXPECT_NE(body.find("<td>100.64.0.5:10001</td><td>192.168.1.50:22</td>"), std::string::npos);
  // Row 0 keeps its source port; row i without one is offered the i-th free
  // port (free: 10000, 10002, 10003, ... since row 0 holds 10001).
  EXPECT_NE(body.find("name=\"srcport\" size=\"5\" value=\"10001\""), std::string::npos);
  EXPECT_NE(body.find("name=\"srcport\" size=\"5\" value=\"10002\""), std::string::npos);
  EXPECT_NE(body.find("name=\"srcport\" size=\"5\" value=\"10003\""), std::string::npos);
  // OpenAs falls back to the forward's name: "rtsp" is selected for row 1,
  // while "unknown" is no service and leaves "-".
  EXPECT_NE(body.find("<option value=\"rtsp\" selected>rtsp</option>"), std::string::npos);
  EXPECT_NE(body.find("<option value=\"\">-</option><option value=\"ftp\">"), std::string::npos);
  EXPECT_NE(body.find("name=\"enable\" value=\"0\" checked"), std::string::npos);
  EXPECT_NE(body.find("name=\"enable\" value=\"1\">"), std::string::npos);
  EXPECT_EQ(body.find("disabled>Delete"), std::string::npos) << "a device with a host name may be deleted";
  const std::string updated = util::Timeago(Device().Updated);
  ASSERT_FALSE(updated.empty());
  EXPECT_NE(body.find("Updated<br><span class=\"small text-muted\">" + updated + "</span>"), std::string::npos);
}

TEST_F(ForwardPageTest, UpdateAndSaveStoreTheRowsAndRebuild) {
  for (const auto& [action, location] : {std::pair{"update", "/forward/192.168.1.50"}, std::pair{"save", "/network"}}) {
    auto res = Post(RowsForm(action));
    EXPECT_EQ(res->status, 303) << action;
    EXPECT_EQ(res->get_header_value("Location"), location) << action;
  }
  EXPECT_EQ(rebuilds_, 2);
  const emodels::Node node = Device();
  EXPECT_EQ(node.Name, "Front door");
  EXPECT_EQ(node.Notes, "by the gate");
  ASSERT_EQ(node.Forwards.size(), 3u);
  const emodels::Forward& ssh = node.Forwards[0];
  EXPECT_FALSE(ssh.Enabled);
  EXPECT_EQ(ssh.SourcePort, 0) << "a disabled row releases its port";
  const emodels::Forward& rtsp = node.Forwards[1];
  EXPECT_TRUE(rtsp.Enabled);
  EXPECT_EQ(rtsp.SourcePort, 10002);
  EXPECT_EQ(rtsp.Protocol, "both");
  EXPECT_EQ(rtsp.Method, "proxy");
  EXPECT_EQ(rtsp.Command, elib::CalcCommand(rtsp, site_.node_config().Wireguard));
  const emodels::Forward& web = node.Forwards[2];
  EXPECT_TRUE(web.Enabled);
  EXPECT_EQ(web.Name, "web");
  EXPECT_EQ(web.SourcePort, 10003);
  EXPECT_EQ(web.Command, "http://edge-5.mesh.test:10003");
}

// A browser sends every row's fields, so rows often repeat a value
// ("tcp" twice); each row must still get its own.
TEST_F(ForwardPageTest, RowsThatShareValuesEachKeepTheirOwn) {
  auto res = Post({{"action", "update"},    {"name", "Camera"},       {"notes", ""},
                   {"index", "0"},          {"index", "1"},           {"index", "2"},
                   {"fwdname", "web"},      {"fwdname", "web"},       {"fwdname", "x"},
                   {"srcport", "10001"},    {"srcport", "10002"},     {"srcport", "10003"},
                   {"protocol", "tcp"},     {"protocol", "tcp"},      {"protocol", "udp"},
                   {"method", "forward"},   {"method", "proxy"},      {"method", "proxy"},
                   {"openas", "http"},      {"openas", "http"},       {"openas", ""},
                   {"enable", "0"},         {"enable", "1"},          {"enable", "2"}});
  ASSERT_EQ(res->status, 303);
  const emodels::Node node = Device();
  ASSERT_EQ(node.Forwards.size(), 3u);
  const struct {
    const char* name;
    const char* protocol;
    const char* method;
    const char* open_as;
    int source_port;
  } want[] = {{"web", "tcp", "forward", "http", 10001}, {"web", "tcp", "proxy", "http", 10002},
              {"x", "udp", "proxy", "", 10003}};
  for (size_t i = 0; i < 3; ++i) {
    const emodels::Forward& f = node.Forwards[i];
    EXPECT_EQ(f.Name, want[i].name) << i;
    EXPECT_EQ(f.Protocol, want[i].protocol) << i;
    EXPECT_EQ(f.Method, want[i].method) << i;
    EXPECT_EQ(f.OpenAs, want[i].open_as) << i;
    EXPECT_EQ(f.SourcePort, want[i].source_port) << i;
    EXPECT_TRUE(f.Enabled) << i;
  }
}

TEST_F(ForwardPageTest, AddAppendsAPortOnce) {
  const struct {
    std::string action;
    std::string port;
    size_t forwards;
  } cases[] = {
      {"add", "22", 3},         // known: nothing added, the rows still saved
      {"add-port", "8080", 4},  // "add-" counts as "add"
      {"add", " 8080 ", 4},
  };
  for (const auto& c : cases) {
    httplib::Params form = RowsForm(c.action);
    form.emplace("newport", c.port);
    auto res = Post(form);
    EXPECT_EQ(res->status, 303) << c.port;
    EXPECT_EQ(res->get_header_value("Location"), "/forward/192.168.1.50") << c.port;
    EXPECT_EQ(Device().Forwards.size(), c.forwards) << c.port;
  }
  const emodels::Node node = Device();
  EXPECT_EQ(node.Name, "Front door");
  const emodels::Forward& added = node.Forwards[3];
  EXPECT_EQ(added.PortNum, 8080);
  EXPECT_EQ(added.Name, "http");
  EXPECT_EQ(added.Protocol, "tcp");
  EXPECT_FALSE(added.Enabled);
  EXPECT_EQ(added.SourcePort, 0);
  EXPECT_EQ(rebuilds_, 3);
}

// The "Add port" field takes whatever the LAN's browser sends: anything but
// a port number is refused under the field, on the page, shown as typed,
// and nothing of the form is stored.
TEST_F(ForwardPageTest, AddedPortsThatAreNoPortNumberAreRefusedUnderTheField) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "abc"},       {"", ""},           {"0", "0"},           {"70000", "70000"},
      {"-22", "-22"},       {"8080.5", "8080.5"}, {"0x50", "0x50"},   {"1e3", "1e3"},
      {"\xef\xbc\x98\xef\xbc\x90", "\xef\xbc\x98\xef\xbc\x90"},  // full-width digits
      {"99999999999999999999", "99999999999999999999"},
      {"<b>80", "&lt;b&gt;80"},
  };
  for (const auto& [port, shown] : cases) {
    httplib::Params form = RowsForm("add");
    form.emplace("newport", port);
    auto res = Post(form);
    EXPECT_EQ(res->status, 422) << port;
    EXPECT_THAT(res->get_header_value("Content-Type"), ::testing::StartsWith("text/html")) << port;
    EXPECT_NE(res->body.find("<div class=\"invalid-feedback\" id=\"newport-error\">Enter a port number from 1 to 65535."),
              std::string::npos)
        << port << res->body;
    EXPECT_NE(res->body.find(std::string("name=\"newport\" value=\"") + shown + "\""), std::string::npos) << port;
    EXPECT_NE(res->body.find("Nothing was saved"), std::string::npos) << port;
  }
  const emodels::Node node = Device();
  EXPECT_EQ(node.Name, "Camera");
  EXPECT_EQ(node.Forwards.size(), 3u);
  EXPECT_EQ(rebuilds_, 0);
}

TEST_F(ForwardPageTest, DeleteRemovesTheDeviceAndOtherActionsOnlyGoBack) {
  auto other = Post({{"action", "reboot"}, {"name", "changed"}});
  EXPECT_EQ(other->status, 303);
  EXPECT_EQ(other->get_header_value("Location"), "/forward/192.168.1.50");
  EXPECT_EQ(Device().Name, "Camera");
  auto deleted = Post({{"action", "delete"}});
  EXPECT_EQ(deleted->status, 303);
  EXPECT_EQ(deleted->get_header_value("Location"), "/");
  EXPECT_TRUE(Device().IP.empty());
  EXPECT_EQ(rebuilds_, 0);
}

// A source port outside the proxy range, the node's own or another device's
// is refused under its field, and nothing is stored or rebuilt.
TEST_F(ForwardPageTest, RefusedSourcePortsAreShownUnderTheFieldAndNothingIsSaved) {
  emodels::Node printer;
  printer.Name = "printer";
  printer.IP = "192.168.1.60";
  emodels::Forward ipp = emodels::NewForward(printer, 631, "ipp");
  ipp.Enabled = true;
  ipp.SourcePort = 10005;
  printer.Forwards = {ipp};
  ASSERT_TRUE(store_.SaveNode(printer));
  const struct {
    const char* port;
    const char* message;
  } cases[] = {
      {"8080", "Use a source port from 10000 to 11000."},
      {"10005", "Port 10005 is already used by another forward."},
      {"10002", "Port 10002 is already used by another forward."},  // row 1 of the same form
  };
  for (const auto& c : cases) {
    httplib::Params form = RowsForm("save");
    form.erase("srcport");
    for (const char* port : {c.port, "10002", "10003"}) form.emplace("srcport", port);
    form.emplace("enable", "0");
    auto res = Post(form);
    EXPECT_EQ(res->status, 422) << c.port;
    EXPECT_NE(res->body.find(std::string("<div class=\"invalid-feedback\">") + c.message), std::string::npos)
        << c.port << res->body;
    EXPECT_NE(res->body.find("Nothing was saved"), std::string::npos) << c.port;
    EXPECT_NE(res->body.find("value=\"Front door\""), std::string::npos) << "the entered form is kept";
    EXPECT_EQ(res->body.find(std::string("100.64.0.5:") + c.port), std::string::npos) << "shown as active";
  }
  EXPECT_EQ(Device().Name, "Camera");
  EXPECT_EQ(rebuilds_, 0);
}

// A source port field of an enabled row that holds no port of the proxy
// range (the browser sends any text) is refused under the field and shown
// again as typed; nothing is stored, and no forward from port 0 is shown.
TEST_F(ForwardPageTest, SourcePortsThatAreNoPortNumberAreRefusedAsTyped) {
  constexpr char kRange[] = "Use a source port from 10000 to 11000.";
  constexpr char kNumber[] = "Enter a source port from 10000 to 11000.";
  const struct {
    const char* port;
    const char* shown;
    const char* message;
  } cases[] = {
      {"99999", "99999", kRange},        {"0", "0", kRange},          {"-10002", "-10002", kRange},
      {"65536", "65536", kRange},        {"abc", "abc", kNumber},     {"", "", kNumber},
      {"  ", "  ", kNumber},             {"10002.0", "10002.0", kNumber}, {"0x2712", "0x2712", kNumber},
      {"1e4", "1e4", kNumber},           {"10002abc", "10002abc", kNumber},
      {"99999999999999999999", "99999999999999999999", kNumber},
      {"<b>10002", "&lt;b&gt;10002", kNumber},
  };
  for (const auto& c : cases) {
    httplib::Params form = RowsForm("save");
    form.erase("srcport");
    for (const char* port : {"10001", c.port, "10003"}) form.emplace("srcport", port);
    auto res = Post(form);
    EXPECT_EQ(res->status, 422) << c.port;
    EXPECT_TRUE(FieldWithMessage(res->body, c.shown, c.message)) << c.port << res->body;
    EXPECT_EQ(res->body.find("100.64.0.5:0<"), std::string::npos) << c.port;
    EXPECT_EQ(res->body.find(":0/profile"), std::string::npos) << c.port;
  }
  EXPECT_EQ(Device().Name, "Camera");
  EXPECT_EQ(Device().Forwards[1].SourcePort, 0);
  EXPECT_EQ(rebuilds_, 0);
}

// Administrators saving several devices at once, each with the same
// source port: one of them gets it, the others are told it is taken.
TEST_F(ForwardPageTest, DevicesSavedAtOnceNeverShareASourcePort) {
  constexpr int kDevices = 6;
  for (int d = 0; d < kDevices; ++d) {
    emodels::Node node;
    node.Name = "device";
    node.IP = "192.168.1." + std::to_string(100 + d);
    node.IPint = netwk::IPtoInt(node.IP);
    node.Forwards = {emodels::NewForward(node, 80, "http")};
    ASSERT_TRUE(store_.SaveNode(node));
  }
  std::atomic<int> saved = 0, refused = 0;
  {
    std::vector<std::jthread> posts;
    for (int d = 0; d < kDevices; ++d) {
      posts.emplace_back([&, d] {
        auto res = Post({{"action", "update"}, {"name", "device"}, {"index", "0"}, {"fwdname", "web"},
                         {"srcport", "10500"}, {"protocol", "tcp"}, {"method", "forward"}, {"openas", "http"},
                         {"enable", "0"}},
                        "/forward/192.168.1." + std::to_string(100 + d));
        if (res && res->status == 303) ++saved;
        if (res && res->status == 422) ++refused;
      });
    }
  }
  int holders = 0;
  for (const emodels::Node& node : store_.GetNodes())
    for (const emodels::Forward& f : node.Forwards) holders += f.Enabled && f.SourcePort == 10500;
  EXPECT_EQ(holders, 1);
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(refused, kDevices - 1);
}

// What the last rebuild could not carry out stands under the row's field.
TEST_F(ForwardPageTest, ShowsWhyAnEnabledForwardIsNotCarriedOut) {
  site_.forward_problems = [] {
    return std::map<std::string, std::string>{{"192.168.1.50:22", "the rule cannot be added: nft: Error: no table"}};
  };
  const std::string body = Get(std::string("/forward/") + kDevice)->body;
  EXPECT_NE(body.find("<div class=\"invalid-feedback\">the rule cannot be added: nft: Error: no table</div>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("Some forwards are not carried out"), std::string::npos);
}

TEST_F(ForwardPageTest, OnlyADottedAddressIsADevice) {
  for (const std::string path : {"/forward/printer", "/forward/192.168.1.500", "/forward/1.2.3.4%0d%0aX:%20y"}) {
    EXPECT_EQ(Get(path)->status, 404) << path;
    EXPECT_EQ(Post({{"action", "save"}, {"name", "x"}}, path)->status, 404) << path;
  }
  EXPECT_EQ(Get("/forward/10.0.0.9")->status, 200) << "an unknown device shows an empty record";
  EXPECT_EQ(Client().Get("/forward/192.168.1.50")->status, 303) << "the page is behind the login";
}

}  // namespace
}  // namespace kv::handlers
