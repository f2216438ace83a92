// The fake central server as the agent and the tests meet it: TLS checked
// against the test CA, login, node registration and peers, script
// overrides, hostile modes, the control API, and garbage that must not
// stop it. Every test runs its own server on free loopback ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_central.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace kv::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

const json kScript = {
    {"accounts",
     {{{"id", "acct-a"},
       {"plan", "Business"},
       {"dns_label", "acme"},
       {"users",
        {{{"username", "alice@acme.test"}, {"password", "right-pass"}, {"token", "tok-alice"}, {"roles", {"Admin"}}},
         {{"username", "tech@acme.test"}, {"password", "tech-pass"}, {"token", "tok-tech"}, {"roles", {"Tech"}}}}}},
      {{"id", "acct-b"},
       {"plan", "Free"},
       {"users", {{{"username", "bob@other.test"}, {"password", "bob-pass"}, {"token", "tok-bob"}}}}}}},
};

class FakeCentralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = MakeTestCa(dir_.path(), {"127.0.0.1"}, {"central.test"});
    ASSERT_TRUE(ca.has_value()) << ca.error().msg;
    ca_ = *ca;
    WriteText(dir_.File("script.json"), kScript.dump());
    server_ = std::make_unique<FakeCentral>(
        FakeCentral::Options{.cert = ca_.server_cert, .key = ca_.server_key, .script_file = dir_.File("script.json")});
    ASSERT_TRUE(server_->ok()) << server_->error();
  }

  HttpResult Https(const std::string& path, const std::string& body, milliseconds timeout = milliseconds(5000)) {
    return Fetch({.method = "POST",
                  .url = server_->BaseUrl() + path,
                  .body = body,
                  .headers = {"Content-Type: application/json, charset=UTF-8", "User-Agent: Kalesta-Client/1.2"},
                  .ca_file = ca_.ca_cert,
                  .timeout = timeout});
  }

  // The answer of a normal (status 200, JSON) exchange.
  json Call(const std::string& path, const json& body) {
    const HttpResult result = Https(path, body.dump());
    EXPECT_EQ(result.code, CURLE_OK) << result.error;
    EXPECT_EQ(result.status, 200) << result.body;
    return json::parse(result.body, nullptr, false);
  }

  json Login(const json& body) { return Call("/api/client/login", body); }

  // A node's report, as the agent sends it.
  json Report(const std::string& guid, const std::string& token, const std::string& nodename,
              const std::string& public_key, const std::string& local_endpoint = "") {
    return Call("/api/client/get/config/" + guid,
                {{"AuthToken", token},       {"Build", "240813.0819"},  {"Error", ""},
                 {"GUID", guid},             {"Hostname", nodename + "-host"}, {"LocalEndpoint", local_endpoint},
                 {"LocalIP", "10.0.0.9"},    {"MACs", "02:00:00:00:00:01"},    {"NodeType", "Client"},
                 {"Nodename", nodename},     {"Platform", "linux amd64"},      {"PublicKey", public_key},
                 {"Username", "alice@acme.test"}, {"Version", "1.2.2"}});
  }

  HttpResult Control(const std::string& method, const std::string& path, const std::string& body = "") {
    return Fetch({.method = method, .url = server_->ControlUrl() + path, .body = body});
  }

  json State() { return json::parse(Control("GET", "/fake/state").body, nullptr, false); }

  TempDir dir_;
  TestCaFiles ca_;
  std::unique_ptr<FakeCentral> server_;
};

TEST_F(FakeCentralTest, TlsIsTrustedOnlyThroughTheTestCaAndForTheNamesItCertifies) {
  const std::string port = std::to_string(server_->https_port());
  const auto login = [&](const std::string& host, const std::string& ca_file) {
    return Fetch({.method = "POST",
                  .url = "https://" + host + ":" + port + "/api/client/login",
                  .body = "{}",
                  .ca_file = ca_file,
                  .resolve = {host + ":" + port + ":127.0.0.1"}});
  };
  EXPECT_EQ(login("127.0.0.1", ca_.ca_cert).code, CURLE_OK);
  EXPECT_EQ(login("central.test", ca_.ca_cert).code, CURLE_OK);
  EXPECT_EQ(login("127.0.0.1", "").code, CURLE_PEER_FAILED_VERIFICATION) << "the system's roots must not trust it";
  EXPECT_EQ(login("elsewhere.test", ca_.ca_cert).code, CURLE_PEER_FAILED_VERIFICATION) << "name outside the SAN";
}

TEST_F(FakeCentralTest, LoginAnswersByCredentialsAccountAndRole) {
  struct Case {
    json body;
    std::string username;  // empty: refused, with a non-empty "Error" and an empty token
    std::string token;
  };
  const std::vector<Case> cases{
      {{{"Username", "alice@acme.test"}, {"Password", "right-pass"}}, "alice@acme.test", "tok-alice"},
      {{{"Username", "ALICE@acme.test"}, {"Password", "right-pass"}}, "alice@acme.test", "tok-alice"},
      {{{"Username", "alice@acme.test"}, {"Password", "wrong"}}, "", ""},
      {{{"Username", "nobody@acme.test"}, {"Password", "right-pass"}}, "", ""},
      {{{"Username", "alice@acme.test"}}, "", ""},
      {{{"Username", 5}, {"Password", "right-pass"}}, "", ""},
      {{{"Username", "tech@acme.test"}, {"Password", "tech-pass"}, {"AuthOnly", true}, {"Account", "acct-a"}, {"Role", "Tech"}},
       "tech@acme.test", "tok-tech"},
      {{{"Username", "alice@acme.test"}, {"Password", "right-pass"}, {"Account", "acct-b"}}, "", ""},
      {{{"Username", "alice@acme.test"}, {"Password", "right-pass"}, {"Role", "Tech"}}, "", ""},
      {{{"Username", "bob@other.test"}, {"Password", "bob-pass"}, {"Role", "Tech"}}, "bob@other.test", "tok-bob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const json answer = Login(c.body);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["Error"].get<std::string>().empty(), !c.username.empty());
    EXPECT_EQ(answer["Username"], c.username);
    EXPECT_EQ(answer["AuthToken"], c.token);
  }
}

TEST_F(FakeCentralTest, NodesOfOneAccountRegisterAndSeeEachOtherAsPeers) {
  const std::string key_a1(43, 'A'), key_a2(43, 'C'), key_b(43, 'B');
  const json alpha = Report("guid-a", "tok-alice", "alpha", key_a1 + "=", "10.0.0.1:51820");
  EXPECT_EQ(alpha["Error"], "");
  EXPECT_EQ(alpha["AccountID"], "acct-a");
  EXPECT_EQ(alpha["AuthToken"], "tok-alice");
  EXPECT_EQ(alpha["Plan"], "Business");
  EXPECT_EQ(alpha["Wireguard.SecureIP"], "100.127.0.1");
  EXPECT_EQ(alpha["Wireguard.PrivateDNS"], "alpha.acme.kv");
  EXPECT_EQ(alpha["Wireguard.AllowedIPs"], "100.127.0.0/16");
  EXPECT_EQ(alpha["Wireguard.PublicIP"], "127.0.0.1");
  EXPECT_EQ(alpha["Wireguard.Relay"], false);
  EXPECT_EQ(alpha["Wireguard.Peers"], json::array());
  ASSERT_EQ(alpha["Wireguard.Servers"].size(), 1u);
  const json& hub = alpha["Wireguard.Servers"][0];
  EXPECT_EQ(hub["Endpoint"], "");
  EXPECT_EQ(hub["AllowedIPs"], "100.127.0.0/16");
  EXPECT_EQ(hub["PublicKey"].get<std::string>().size(), 44u);

  const json beta = Report("guid-b", "tok-tech", "beta", key_b + "=");
  EXPECT_EQ(beta["Wireguard.SecureIP"], "100.127.0.2");
  EXPECT_NE(beta["NodeID"], alpha["NodeID"]);
  ASSERT_EQ(beta["Wireguard.Peers"].size(), 1u);
  const json& seen_alpha = beta["Wireguard.Peers"][0];
  EXPECT_EQ(seen_alpha["Name"], "alpha");
  EXPECT_EQ(seen_alpha["GUID"], "guid-a");
  EXPECT_EQ(seen_alpha["NodeID"], alpha["NodeID"]);
  EXPECT_EQ(seen_alpha["PrivateDNS"], "alpha.acme.kv");
  EXPECT_EQ(seen_alpha["SecureIP"], "100.127.0.1");
  EXPECT_EQ(seen_alpha["AllowedIPs"], "100.127.0.1/32");
  EXPECT_EQ(seen_alpha["PublicKey"], key_a1 + "=");
  EXPECT_EQ(seen_alpha["LocalIP"], "10.0.0.9");
  EXPECT_EQ(seen_alpha["Endpoint"], "10.0.0.1:51820") << "the reported LAN endpoint comes first";
  EXPECT_EQ(seen_alpha["PublicEndpoint"], "127.0.0.1:51820");
  EXPECT_EQ(seen_alpha["Keepalive"], "25");
  EXPECT_EQ(seen_alpha["Relay"], false);
  EXPECT_FALSE(seen_alpha.contains("LastHandshake"));

  // A second contact keeps the node's identity and takes its new key.
  const json alpha_again = Report("guid-a", "tok-alice", "alpha", key_a2 + "=");
  EXPECT_EQ(alpha_again["Wireguard.SecureIP"], "100.127.0.1");
  EXPECT_EQ(alpha_again["NodeID"], alpha["NodeID"]);
  ASSERT_EQ(alpha_again["Wireguard.Peers"].size(), 1u);
  EXPECT_EQ(alpha_again["Wireguard.Peers"][0]["Endpoint"], "127.0.0.1:51820") << "no LAN endpoint: source address";
  EXPECT_EQ(Report("guid-b", "tok-tech", "beta", key_b + "=")["Wireguard.Peers"][0]["PublicKey"], key_a2 + "=");

  // Another account's node sees none of them.
  const json other = Report("guid-c", "tok-bob", "gamma", key_b + "=");
  EXPECT_EQ(other["AccountID"], "acct-b");
  EXPECT_EQ(other["Wireguard.SecureIP"], "100.127.0.3");
  EXPECT_EQ(other["Wireguard.Peers"], json::array());
}

TEST_F(FakeCentralTest, ConfigWithoutAValidTokenIsRefusedAndRegistersNothing) {
  const std::vector<std::pair<std::string, json>> cases{
      {"guid-x", {{"AuthToken", "not-a-token"}}},
      {"guid-x", {{"Nodename", "x"}}},
      {"guid-x", {{"AuthToken", 5}}},
      {"", {{"AuthToken", "tok-alice"}}},
  };
  for (const auto& [guid, body] : cases) {
    SCOPED_TRACE(guid + " " + body.dump());
    const json answer = Call("/api/client/get/config/" + guid, body);
    EXPECT_NE(answer["Error"], "");
  }
  EXPECT_EQ(State()["nodes"], json::array());
}

// "2024-08-13 08:19:05.5 +0000 UTC" as seconds before now.
double SecondsAgo(const std::string& text) {
  std::tm utc{};
  if (::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &utc) == nullptr) return -1;
  return std::difftime(std::time(nullptr), ::timegm(&utc));
}

TEST_F(FakeCentralTest, ScriptShapesMeshPlanServersNodesAndAnswers) {
  json script = kScript;
  script["mesh"] = {{"network", "10.99.0.0/24"}, {"first_host", 10}, {"dns", "10.99.0.1"}, {"domain", "mesh"}};
  script["servers"] = json::array();
  script["nodes"] = {{"guid-a", {{"Relay", true}, {"Network", "192.168.50.0/24"}, {"LastHandshake", 30}}},
                     {"beta", {{"Relay", "true"}, {"SecureIP", "10.99.0.99"}, {"peer", {{"ACL", "allow"}, {"AllowedIPs", nullptr}}}}}};
  ASSERT_EQ(Control("POST", "/fake/script", script.dump()).status, 200);
  ASSERT_EQ(Control("POST", "/fake/node/gamma", R"({"RemoteGateway": "10.99.0.5"})").status, 200);

  const json alpha = Report("guid-a", "tok-alice", "alpha", "ka=");
  EXPECT_EQ(alpha["Wireguard.SecureIP"], "10.99.0.10");
  EXPECT_EQ(alpha["Wireguard.AllowedIPs"], "10.99.0.0/24");
  EXPECT_EQ(alpha["Wireguard.DNS"], "10.99.0.1");
  EXPECT_EQ(alpha["Wireguard.PrivateDNS"], "alpha.acme.mesh");
  EXPECT_EQ(alpha["Wireguard.Relay"], true);
  EXPECT_EQ(alpha["Wireguard.Network"], "192.168.50.0/24");
  EXPECT_EQ(alpha["Wireguard.Servers"], json::array());

  const json beta = Report("guid-b", "tok-alice", "beta", "kb=");
  EXPECT_EQ(beta["Wireguard.SecureIP"], "10.99.0.99") << "fixed address by Nodename";
  EXPECT_EQ(beta["Wireguard.Relay"], "true") << "sent as scripted, a text";
  const json& seen_alpha = beta["Wireguard.Peers"][0];
  EXPECT_EQ(seen_alpha["Relay"], true);
  const std::string handshake = seen_alpha["LastHandshake"];
  EXPECT_TRUE(std::regex_match(handshake, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? \+0000 UTC)")))
      << handshake;
  EXPECT_GE(SecondsAgo(handshake), 29);
  EXPECT_LE(SecondsAgo(handshake), 90);

  const json seen_beta = Report("guid-a", "tok-alice", "alpha", "ka=")["Wireguard.Peers"][0];
  EXPECT_EQ(seen_beta["ACL"], "allow");
  EXPECT_FALSE(seen_beta.contains("AllowedIPs"));
  EXPECT_EQ(Report("guid-g", "tok-alice", "gamma", "kg=")["Wireguard.RemoteGateway"], "10.99.0.5");

  // Patches lay keys over every normal answer; null removes one.
  script["patch"] = {{"config", {{"NodeID", ""}, {"AuthToken", nullptr}}}, {"login", {{"Extra", 1}}}};
  ASSERT_EQ(Control("POST", "/fake/script", script.dump()).status, 200);
  const json patched = Report("guid-a", "tok-alice", "alpha", "ka=");
  EXPECT_EQ(patched["NodeID"], "");
  EXPECT_FALSE(patched.contains("AuthToken"));
  EXPECT_EQ(Login({{"Username", "alice@acme.test"}, {"Password", "right-pass"}})["Extra"], 1);
}

TEST_F(FakeCentralTest, HostileModesAnswerAsScriptedPerEndpoint) {
  struct Case {
    std::string endpoint;
    std::string mode;
    long status;
    bool is_json;
    json expected;  // checked key by key when given
  };
  const std::vector<Case> cases{
      {"login", "refuse", 200, true, {{"Error", "device not authorized"}, {"AuthToken", ""}}},
      {"config", "refuse", 200, true, {{"Error", "device not authorized"}}},
      {"login", "html", 200, false, nullptr},
      {"config", "html", 200, false, nullptr},
      {"login", "status500", 500, false, nullptr},
      {"config", "status500", 500, false, nullptr},
      {"login", "badtypes", 200, true, {{"Username", 42}, {"AuthToken", true}}},
      {"config", "badtypes", 200, true, {{"NodeID", 42}, {"Wireguard.Peers", "none"}}},
      {"login", "missing", 200, true, {{"Error", ""}}},
      {"config", "missing", 200, true, {{"Error", ""}}},
  };
  const json good_login = {{"Username", "alice@acme.test"}, {"Password", "right-pass"}};
  const json good_config = {{"AuthToken", "tok-alice"}, {"Nodename", "alpha"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.mode);
    ASSERT_EQ(Control("POST", "/fake/mode", json{{"mode", {{c.endpoint, c.mode}}}}.dump()).status, 200);
    const bool login = c.endpoint == "login";
    const HttpResult hostile =
        login ? Https("/api/client/login", good_login.dump()) : Https("/api/client/get/config/guid-a", good_config.dump());
    ASSERT_EQ(hostile.code, CURLE_OK) << hostile.error;
    EXPECT_EQ(hostile.status, c.status);
    const json body = json::parse(hostile.body, nullptr, false);
    EXPECT_EQ(body.is_object(), c.is_json) << hostile.body;
    if (c.mode == "html") {
      EXPECT_TRUE(hostile.content_type.starts_with("text/html")) << hostile.content_type;
    }
    if (c.mode == "missing") {
      EXPECT_EQ(body, c.expected);
    }
    if (c.expected.is_object() && body.is_object()) {
      for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(body[key], value) << key;
    }
    // The other endpoint still answers normally.
    const json other = login ? Call("/api/client/get/config/guid-a", good_config) : Login(good_login);
    EXPECT_EQ(other["Error"], "");
  }
  EXPECT_EQ(State()["mode"], json({{"login", "normal"}, {"config", "missing"}}));
  EXPECT_EQ(State()["nodes"].size(), 1u) << "only the normal config answers registered the node";
}

TEST_F(FakeCentralTest, StallOutlastsAOneSecondClientLimitWithoutBlockingOthers) {
  ASSERT_EQ(Control("POST", "/fake/mode", R"({"mode": {"config": "stall"}})").status, 200);
  const HttpResult stalled = Https("/api/client/get/config/guid-a", R"({"AuthToken":"tok-alice"})", milliseconds(1000));
  EXPECT_EQ(stalled.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(Login({{"Username", "alice@acme.test"}, {"Password", "right-pass"}})["AuthToken"], "tok-alice");
}

TEST_F(FakeCentralTest, ControlApiReportsScriptsAndResets) {
  EXPECT_EQ(Control("GET", "/").status, 200);
  EXPECT_EQ(Control("HEAD", "/").status, 200);

  // Bad scripts are refused with a reason and the running script stays.
  const std::vector<std::pair<std::string, std::string>> bad{
      {"/fake/script", "not json"},
      {"/fake/script", R"({"accounts": 5})"},
      {"/fake/script", R"({"accounts": [{"id": "x", "users": [{"username": "u"}]}]})"},
      {"/fake/script", R"({"mesh": {"network": "100.127.0.0"}})"},
      {"/fake/script", R"({"mode": "bogus"})"},
      {"/fake/mode", R"({"mode": {"register": "html"}})"},
      {"/fake/mode", R"({"login": "html"})"},
      {"/fake/node/x", R"(["not", "an", "object"])"},
  };
  for (const auto& [path, body] : bad) {
    SCOPED_TRACE(path + " " + body);
    const HttpResult result = Control("POST", path, body);
    EXPECT_EQ(result.status, 400);
    EXPECT_TRUE(json::parse(result.body, nullptr, false).contains("error")) << result.body;
  }
  EXPECT_EQ(Login({{"Username", "alice@acme.test"}, {"Password", "right-pass"}})["AuthToken"], "tok-alice");

  // The request log keeps what the agent sent, byte for byte.
  const std::string sent = R"({"Password":"right-pass","Username":"alice@acme.test"})";
  ASSERT_EQ(Https("/api/client/login", sent).status, 200);
  const json requests = json::parse(Control("GET", "/fake/requests").body, nullptr, false);
  ASSERT_TRUE(requests.is_array());
  const json& last = requests.back();
  EXPECT_EQ(last["path"], "/api/client/login");
  EXPECT_EQ(last["body"], sent);
  EXPECT_EQ(last["content_type"], "application/json, charset=UTF-8");
  EXPECT_EQ(last["user_agent"], "Kalesta-Client/1.2");

  Report("guid-a", "tok-alice", "alpha", "ka=", "10.0.0.1:51820");
  const json state = State();
  EXPECT_EQ(state["script"]["accounts"], kScript["accounts"]);
  ASSERT_EQ(state["nodes"].size(), 1u);
  EXPECT_EQ(state["nodes"][0]["GUID"], "guid-a");
  EXPECT_EQ(state["nodes"][0]["SecureIP"], "100.127.0.1");
  EXPECT_EQ(state["nodes"][0]["LocalEndpoint"], "10.0.0.1:51820");
  EXPECT_EQ(state["nodes"][0]["Version"], "1.2.2");

  ASSERT_EQ(Control("POST", "/fake/reset").status, 200);
  EXPECT_EQ(State()["nodes"], json::array());
  EXPECT_EQ(json::parse(Control("GET", "/fake/requests").body), json::array());
  EXPECT_EQ(Report("guid-b", "tok-alice", "beta", "kb=")["Wireguard.SecureIP"], "100.127.0.1");
}

// Sends raw bytes to a loopback port and reads until the server closes.
void SendRaw(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)!::write(fd, bytes.data(), bytes.size());
    ::shutdown(fd, SHUT_WR);
    char buf[512];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  ::close(fd);
}

TEST_F(FakeCentralTest, GarbageIsAnsweredAndNeverStopsTheServer) {
  using namespace std::string_literals;
  const std::string garbage = "\x16\x03\x01\xff\xff GET / HTTP/9.9\r\n\0\0\r\n\r\n"s;
  SendRaw(server_->https_port(), garbage);
  SendRaw(server_->http_port(), garbage);
  SendRaw(server_->http_port(), "POST /fake/script HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n{");

  for (const std::string& body : {std::string("not json"), std::string("[1,2]"), std::string("\"text\""),
                                  std::string(2 << 20, '{')}) {
    SCOPED_TRACE(body.substr(0, 10));
    EXPECT_NE(Https("/api/client/login", body).status, 200);
    EXPECT_NE(Https("/api/client/get/config/guid-a", body).status, 200);
  }
  // Invalid UTF-8 (in the request log, in a GUID) must still come back as JSON.
  EXPECT_EQ(Https("/api/client/login", "{\"Username\":\"\xff\xfe\"}").status, 400);
  const HttpResult odd = Https("/api/client/get/config/guid-%FF", R"({"AuthToken":"tok-alice"})");
  EXPECT_EQ(odd.status, 200);
  EXPECT_TRUE(json::accept(odd.body)) << odd.body;
  for (const char* path : {"/fake/state", "/fake/requests"}) {
    const HttpResult shown = Control("GET", path);
    EXPECT_EQ(shown.status, 200) << path;
    EXPECT_TRUE(json::accept(shown.body)) << path;
  }

  EXPECT_EQ(Login({{"Username", "alice@acme.test"}, {"Password", "right-pass"}})["AuthToken"], "tok-alice");
}

}  // namespace
}  // namespace kv::testing
