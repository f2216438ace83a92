// The actions of the status, network, network settings and node settings
// pages over real loopback HTTP: the scanner, SOCKS and monitor switches as
// recorded calls, devices and networks in a temporary store, and the node
// settings in a temporary configuration file and hosts file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "handlers/handlers.h"
#include "netwk/netwk.h"
#include "support/temp_dir.h"
#include "webserver/webserver.h"

namespace kv::handlers {
namespace {

using kv::testing::ReadText;
using kv::testing::WriteText;

constexpr std::string_view kHostsFile = "127.0.0.1\tlocalhost\n127.0.1.1\told-name\n::1\tlocalhost\n";

// A message as the page writes it: the renderer escapes "/" too.
std::string AsHTML(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '/' ? std::string("&#x2F;") : std::string(1, c);
  return out;
}

std::string SystemHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? name : "";
}

class PagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(BuildTemplatesHTML(), GetAllHTMLTemplates().size()); }

  PagesTest()
      : store_(dir_.path() / "data"),
        sessions_(elib::SessionKey{9}),
        settings_(dir_.File("config-edge.json"), [] { return emodels::EdgeConfig{}; }) {
    EXPECT_TRUE(store_.Open());
    WriteText(dir_.File("hosts"), std::string(kHostsFile));
    site_.sessions = &sessions_;
    site_.node_config = [] { return models::Config{}; };
    site_.edge_config = [this] { return settings_.GetConfigCopy(); };
    site_.edge_settings = &settings_;
    site_.hosts_file = dir_.File("hosts");
    site_.store = &store_;
    site_.scanner_running = [this] {
      std::lock_guard lock(mu_);
      return scanning_;
    };
    site_.scanner_start = [this](bool continuous) { Record(continuous ? "scan repeat" : "scan once", true); };
    site_.scanner_stop = [this] { Record("scan stop", false); };
    site_.discover_networks = [this] {
      Record("discover");
      return std::vector<std::string>{};
    };
    // The node's one interface has a public address of its own.
    site_.interfaces = [] {
      return util::Result<std::vector<netwk::HostInterface>>(std::vector<netwk::HostInterface>{
          {.name = "eth0",
           .up = true,
           .mac = "52:54:00:00:00:01",
           .addresses = {{{203, 0, 113, 10}, {255, 255, 255, 0}}}}});
    };
    site_.socks_switch = [this](bool on) { Record(on ? "socks on" : "socks off"); };
    site_.socks_running = [] { return true; };
    site_.monitor_switch = [this](bool on) { Record(on ? "monitor on" : "monitor off"); };
    server_ = std::make_unique<webserver::WebServerInst>("127.0.0.1", "0",
                                                         Router(site_));
    server_->ManageServer(true);
    EXPECT_TRUE(server_->Running());
    const elib::Session session = sessions_.Start(elib::Session{elib::Auth{"admin", true, true}, ""});
    cookie_ = sessions_.CookieValue(session);
    token_ = session.csrf;
  }

  void Record(const std::string& call, std::optional<bool> scanning = std::nullopt) {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    if (scanning) scanning_ = *scanning;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void SetScanning(bool on) {
    std::lock_guard lock(mu_);
    scanning_ = on;
    calls_.clear();
  }

  // The headers of a page of the site: its session cookie, and the site's origin.
  httplib::Headers Headers() const {
    return {{"Cookie", "user-session=" + cookie_}, {"Origin", "http://127.0.0.1:" + std::to_string(server_->BoundPort())}};
  }
  httplib::Client Client() const { return httplib::Client("127.0.0.1", server_->BoundPort()); }

  // A post as the page sends it, with the form token.
  httplib::Result Post(const std::string& path, httplib::Params form) {
    form.emplace("csrf", token_);
    auto res = Client().Post(path, Headers(), form);
    EXPECT_TRUE(res) << path;
    return res;
  }
  httplib::Result Get(const std::string& path) {
    auto res = Client().Get(path, Headers());
    EXPECT_TRUE(res) << path;
    return res;
  }
  // A post's redirect target, or its status when it was no 303.
  std::string PostTo(const std::string& path, const httplib::Params& form) {
    auto res = Post(path, form);
    return res->status == 303 ? res->get_header_value("Location") : std::to_string(res->status);
  }

  void SaveNode(const std::string& ip, const std::string& network) {
    emodels::Node node;
    node.Name = "device " + ip;
    node.IP = ip;
    node.IPint = netwk::IPtoInt(ip);
    node.Network = network;
    ASSERT_TRUE(store_.SaveNode(node));
  }

  kv::testing::TempDir dir_;
  emodels::Store store_;
  elib::Sessions sessions_;
  emodels::EdgeConfigManager settings_;
  std::mutex mu_;
  bool scanning_ = false;
  std::vector<std::string> calls_;
  std::string cookie_;
  std::string token_;
  Site site_;
  std::unique_ptr<webserver::WebServerInst> server_;
};

TEST_F(PagesTest, SwitchesOfThePages) {
  const struct {
    std::string path;
    bool scanning;
    httplib::Params form;
    std::vector<std::string> calls;
    std::string location;
  } cases[] = {
      // The network pages' forms carry no "scan" field: a running scan stops first.
      {"/network", true, {{"action", "scan-once"}}, {"scan stop", "scan once"}, "/network"},
      {"/network", false, {{"action", "scan-once"}}, {"scan once"}, "/network"},
      {"/network", true, {{"action", "scan-stop"}}, {"scan stop", "scan stop"}, "/network"},
      {"/network", false, {{"scan", "true"}}, {"scan repeat"}, "/network"},
      {"/network", true, {{"scan", "true"}, {"action", "reload"}}, {}, "/network"},
      {"/network/config", true, {{"action", "close"}}, {"scan stop"}, "/network"},
      {"/network/config", false, {{"scan", "true"}}, {"scan repeat"}, "/network/config"},
      {"/network/config", false, {{"action", "network-discover"}}, {"discover"}, "/network/config"},
      {"/network/config", false, {{"action", "scan-start"}}, {"scan repeat"}, "/network/config"},
      {"/network/config", false, {{"action", "alias-add"}, {"alias-add", "10.0.0.9/24"}}, {}, "/network/config"},
      // The status page has no switch: its actions alone.
      {"/status", true, {{"action", "scan-once"}}, {"scan once"}, "/status"},
      {"/status", false, {{"action", "scan-start"}}, {"scan repeat"}, "/status"},
      {"/status", true, {{"action", "scan-stop"}}, {"scan stop"}, "/status"},
      {"/status", false, {{"action", "socks-start"}}, {"socks on"}, "/status"},
      {"/status", false, {{"action", "socks-stop"}}, {"socks off"}, "/status"},
      {"/status", false, {{"action", "monitor-start"}}, {"monitor on"}, "/status"},
      {"/status", false, {{"action", "monitor-stop"}}, {"monitor off"}, "/status"},
      {"/status", true, {{"action", "reboot"}}, {}, "/status"},
  };
  for (const auto& c : cases) {
    SetScanning(c.scanning);
    const std::string where = c.path + " " + (c.form.empty() ? "" : c.form.begin()->second);
    EXPECT_EQ(PostTo(c.path, c.form), c.location) << where;
    EXPECT_EQ(Calls(), c.calls) << where;
  }
  // The status page shows the services' state beside the button that
  // changes it, labelled with what it does.
  SetScanning(true);
  const std::string status = Get("/status")->body;
  for (const std::string shown : {">Scanning</span>", "value=\"scan-stop\">Stop Scanning</button>", ">Running</span>",
                                  "value=\"socks-stop\">Stop SOCKS</button>", ">Stopped</span>",
                                  "value=\"monitor-start\">Start Monitor</button>"})
    EXPECT_NE(status.find(shown), std::string::npos) << shown;
  EXPECT_TRUE(Calls().empty()) << "showing a page switches nothing";
  // Other methods get an empty answer and change nothing.
  for (const std::string path : {"/status", "/network", "/network/config", "/config"}) {
    auto res = Client().Put(path, Headers(), "action=scan-stop&csrf=" + token_, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body, "") << path;
  }
  EXPECT_TRUE(Calls().empty());
}

// No button of the pages is labelled with a state: each says what it does.
TEST_F(PagesTest, ButtonsNameTheirActionNeverAState) {
  SaveNode("192.168.1.5", "192.168.1.0/24");
  emodels::Network network;
  network.Name = network.NetIPMask = "192.168.1.0/24";
  network.NetIP = "192.168.1.0";
  ASSERT_TRUE(store_.SaveNetwork(network));
  for (const bool scanning : {true, false}) {
    SetScanning(scanning);
    for (const std::string page : {"/status", "/network"}) {
      const std::string body = Get(page)->body;
      for (const std::string state : {"Scanning", "Idle", "Running", "Stopped", "Listening"})
        EXPECT_EQ(body.find(">" + state + "</button>"), std::string::npos) << page << " " << state;
      EXPECT_NE(body.find(scanning ? ">Scanning</span>" : ">Idle</span>"), std::string::npos) << page;
      EXPECT_NE(body.find(scanning ? "value=\"scan-stop\">Stop Scanning" : "value=\"scan-once\">Scan Now"),
                std::string::npos)
          << page;
    }
  }
}

// The status page's mesh facts are those of the command line's status
// screen: the tunnel, the peers and how many answered a handshake in the
// last three minutes, the internet and the last sync. A text of the central
// server's is shown as text.
TEST_F(PagesTest, StatusShowsTheMeshAsTheStatusScreenSeesIt) {
  const util::Time now = util::Time::Now();
  const auto ago = [&](int seconds) { return util::Time::FromUnix(now.unix_sec - seconds); };
  const auto peer = [](util::Time handshake) {
    models::Peer p;
    p.LastHandshake = handshake;
    return p;
  };
  screens::ScreenInput running;
  running.agent_reachable = true;
  running.app_state = models::AppState{.Tunnel = "Running"};
  running.config.Wireguard.Peers.resize(4);
  running.peers = {peer(ago(10)), peer(ago(170)), peer(ago(200)), peer(util::Time{})};
  running.internet_up = true;
  running.last_sync = screens::LastSync{ago(120), true, ""};
  running.now = now;
  screens::ScreenInput stopped = running;
  stopped.app_state = models::AppState{.Tunnel = "Stopped"};
  stopped.peers.clear();
  stopped.internet_up = false;
  stopped.last_sync = screens::LastSync{ago(30), false, "server <b>central</b> returned status code 404"};
  screens::ScreenInput fresh = stopped;
  fresh.last_sync = screens::LastSync{};
  screens::ScreenInput silent;  // the agent did not answer

  const struct {
    std::string name;
    std::optional<screens::ScreenInput> mesh;
    std::vector<std::string> shown;
  } cases[] = {
      {"running",
       running,
       {"id=\"mesh-tunnel\">Running<", "id=\"mesh-peers\">4<", ">2 answered a handshake in the last 3 minutes<",
        "id=\"mesh-internet\">Online<", "\">" + util::Timeago(ago(120), now) + "</div>", "id=\"mesh-sync-outcome\">ok<"}},
      {"stopped",
       stopped,
       {"id=\"mesh-tunnel\">Stopped<", "id=\"mesh-peers\">4<", ">0 answered a handshake", "id=\"mesh-internet\">Offline<",
        ">failed: server &lt;b&gt;central&lt;&#x2F;b&gt; returned status code 404<"}},
      {"no sync yet", fresh, {"id=\"mesh-sync\">none yet<"}},
      {"agent silent", silent, {"The agent does not answer: the state of the mesh is not known."}},
      {"unset", std::nullopt, {"The agent does not answer: the state of the mesh is not known."}},
  };
  for (const auto& c : cases) {
    site_.mesh_status = c.mesh ? std::function<screens::ScreenInput()>([&] { return *c.mesh; }) : nullptr;
    const std::string body = Get("/status")->body;
    for (const std::string& text : c.shown) EXPECT_NE(body.find(text), std::string::npos) << c.name << ": " << text;
  }
}

TEST_F(PagesTest, AddDeviceByAddress) {
  const httplib::Params add{{"action", "add"}, {"newdevice", " 192.168.1.77 "}, {"network", "192.168.1.0/24"}};
  EXPECT_EQ(PostTo("/network", add), "/network");
  emodels::Node node = store_.GetNode("192.168.1.77");
  EXPECT_EQ(node.Name, "unknown");
  EXPECT_EQ(node.Hostname, "unknown");
  EXPECT_EQ(node.Vendor, "unknown");
  EXPECT_EQ(node.IPint, 3232235853u);
  EXPECT_EQ(node.Network, "192.168.1.0/24");

  // Named meanwhile on the device page; adding it again (here in its
  // IPv4-mapped form) keeps the name and the other fields.
  node.Name = "Front Door";
  node.Notes = "porch";
  ASSERT_TRUE(store_.SaveNode(node));
  EXPECT_EQ(PostTo("/network", {{"action", "add"}, {"newdevice", "::ffff:192.168.1.77"}, {"network", "lan"}}), "/network");
  node = store_.GetNode("192.168.1.77");
  EXPECT_EQ(node.Name, "Front Door");
  EXPECT_EQ(node.Notes, "porch");
  EXPECT_EQ(node.Network, "lan");
  EXPECT_EQ(store_.GetNodes().size(), 1u);

  for (const std::string bad : {"192.168.1.300", "", "fe80::1", "192.168.1", "192.168.001.7", "../../etc"}) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(PostTo("/network", {{"action", "add"}, {"newdevice", bad}, {"network", "192.168.1.0/24"}}), "/network");
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Error: newdevice must be a valid IPv4 address."),
              std::string::npos)
        << bad;
  }
  EXPECT_EQ(store_.GetNodes().size(), 1u) << "invalid addresses save nothing";
}

TEST_F(PagesTest, NetworksAddedAndDeletedByHand) {
  EXPECT_EQ(PostTo("/network/config", {{"action", "network-add"}, {"network-add", "10.1.2.3/16"}}), "/network/config");
  const emodels::Network added = store_.FindNetwork("10.1.0.0");
  EXPECT_EQ(added.Name, "10.1.0.0/16");
  EXPECT_EQ(added.NetIPMask, "10.1.0.0/16");
  EXPECT_EQ(added.NetIP, "10.1.0.0");
  EXPECT_EQ(added.NetMask, 8) << "the class of the address, not the entered prefix";
  EXPECT_EQ(added.IPint, 0x0A010000u);
  EXPECT_FALSE(added.Updated.IsZero());
  EXPECT_TRUE(added.IFname.empty());

  // Same network address, other host bits: nothing changes.
  for (const std::string again : {"10.1.9.9/16", "10.1.0.0/24"})
    PostTo("/network/config", {{"action", "network-add"}, {"network-add", again}});
  EXPECT_EQ(store_.FindNetwork("10.1.0.0"), added);
  for (const std::string bad : {"10.2.0.0", "300.1.1.1/8", "10.3.0.0/33", "fd00::/64", "", "a/b"})
    PostTo("/network/config", {{"action", "network-add"}, {"network-add", bad}});
  EXPECT_EQ(store_.GetNetworks().size(), 1u) << "invalid network texts change nothing";

  // Deleting removes exactly the network's devices and its record.
  EXPECT_EQ(PostTo("/network/config", {{"action", "network-add"}, {"network-add", "192.168.1.0/24"}}), "/network/config");
  SaveNode("192.168.1.5", "192.168.1.0/24");
  SaveNode("192.168.1.6", "192.168.1.0/24");
  SaveNode("192.168.1.7", "192.168.1.0/25");
  SaveNode("10.1.0.8", "10.1.0.0/16");
  EXPECT_EQ(PostTo("/network/config", {{"action", "network-del"}, {"confirmeditem", "192.168.1.9/24"}}), "/network/config");
  std::vector<std::string> left;
  for (const emodels::Node& n : store_.GetNodes()) left.push_back(n.IP);
  EXPECT_EQ(left, (std::vector<std::string>{"10.1.0.8", "192.168.1.7"}));
  EXPECT_TRUE(store_.FindNetwork("192.168.1.0").Name.empty());
  EXPECT_EQ(store_.FindNetwork("10.1.0.0"), added);
  PostTo("/network/config", {{"action", "network-del"}, {"confirmeditem", "10.1.0.8"}});
  EXPECT_EQ(store_.GetNodes().size(), 2u) << "a text without prefix deletes nothing";

  // The page lists the network with its delete dialog and the add field.
  const std::string page = Get("/network/config")->body;
  EXPECT_NE(page.find("data-item=\"10.1.0.0&#x2F;16\""), std::string::npos);
  EXPECT_NE(page.find("name=\"network-add\""), std::string::npos);
  EXPECT_NE(page.find("value=\"network-discover\">Discover Networks"), std::string::npos);
}

// Networks the scanner may not sweep are refused with the reason on the
// page and stored nothing; a network of the node's own interfaces is added
// even in public space.
TEST_F(PagesTest, NetworksOffTheNodeAndOutsidePrivateSpaceAreRefusedWithTheReason) {
  const std::pair<std::string, std::string> refused[] = {
      {"198.51.100.0/24", "network 198.51.100.0/24 refused: it is neither on one of this node"},
      {"8.8.8.8/24", "network 8.8.8.0/24 refused"},
      {"172.0.0.0/8", "network 172.0.0.0/8 refused"},
      {"203.0.112.0/23", "network 203.0.112.0/23 refused"},
      // Private, but wider than the scanner sweeps: refused, not skipped later.
      {"10.0.0.0/8", "network 10.0.0.0/8 refused: the scanner takes networks of /16 or narrower"},
      {"172.16.0.0/12", "network 172.16.0.0/12 refused: the scanner takes networks of /16 or narrower"},
      {"192.168.0.0/15", "network 192.168.0.0/15 refused"},
      {"a/b", "That network is not valid: please use IPv4 CIDR notation e.g. 192.168.2.0/24"},
  };
  for (const auto& [text, message] : refused) {
    auto res = Post("/network/config", {{"action", "network-add"}, {"network-add", text}});
    EXPECT_EQ(res->status, 200) << text;
    EXPECT_NE(res->body.find(AsHTML(message)), std::string::npos) << text;
    EXPECT_NE(res->body.find("is-invalid"), std::string::npos) << text;
  }
  EXPECT_TRUE(store_.GetNetworks().empty());
  EXPECT_EQ(Get("/network/config")->body.find("is-invalid"), std::string::npos) << "no message without a refusal";

  const httplib::Params attached{{"action", "network-add"}, {"network-add", "203.0.113.0/25"}};
  EXPECT_EQ(PostTo("/network/config", attached), "/network/config");
  EXPECT_EQ(store_.FindNetwork("203.0.113.0").NetIPMask, "203.0.113.0/25");
}

// The Hourly/On-Demand switch shows the saved choice, and changing it saves
// it for the agent's next start and starts or stops the scans; any other
// value than "true" is on demand.
TEST_F(PagesTest, TheScanScheduleSwitchShowsAndSavesAutomaticScans) {
  const auto switch_checked = [this] {
    const std::string page = Get("/network/config")->body;
    const size_t at = page.find("id=\"scan\"");
    EXPECT_NE(at, std::string::npos);
    return page.substr(at, page.find('>', at) - at).find("checked") != std::string::npos;
  };
  const auto saved = [this] {
    emodels::EdgeConfig file;
    EXPECT_TRUE(emodels::DecodeOver(file, ReadText(dir_.File("config-edge.json"))));
    return std::pair{file.Scan.Auto, file.Scan.Continuous};
  };
  {
    std::unique_lock lock(settings_.ConfigMutex());
    settings_.GetConfigInstance()->Scan.Auto = true;
  }
  EXPECT_TRUE(switch_checked()) << "automatic scans show as Hourly";
  const struct {
    bool scanning;
    std::string value;
    bool hourly;
    std::vector<std::string> calls;
  } cases[] = {
      {true, "", false, {"scan stop"}},
      {false, "true", true, {"scan repeat"}},
      {true, "true", true, {}},
      {false, "TRUE", false, {}},
      {true, "1", false, {"scan stop"}},
      {false, "true\n", false, {}},
  };
  for (const auto& c : cases) {
    SetScanning(c.scanning);
    httplib::Params form{{"action", "scan-schedule"}};
    if (!c.value.empty()) form.emplace("scan", c.value);
    EXPECT_EQ(PostTo("/network/config", form), "/network/config") << c.value;
    EXPECT_EQ(saved(), std::pair(c.hourly, c.hourly)) << c.value;
    EXPECT_EQ(switch_checked(), c.hourly) << c.value;
    EXPECT_EQ(Calls(), c.calls) << c.value;
  }
  // The switch's form is a post of the site like any other.
  SetScanning(false);
  auto forged = Client().Post("/network/config", Headers(), "action=scan-schedule&scan=true",
                              "application/x-www-form-urlencoded");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
  EXPECT_EQ(saved(), std::pair(false, false));
  EXPECT_TRUE(Calls().empty());
}

// Only a single-label name, or the system's own, may stand on the hosts
// file's 127.0.1.1 line; another host's name is refused on the page and
// nothing is written.
TEST_F(PagesTest, SettingsRefuseAnotherHostsNameAndWriteNothing) {
  const std::string file_before = ReadText(dir_.File("config-edge.json"));
  const auto form = [](const std::string& hostname) {
    return httplib::Params{{"action", "save"},      {"isstatic", "true"}, {"localipn", "192.168.1.50/24"},
                           {"gateway", "192.168.1.1"}, {"dns", "192.168.1.1"}, {"hostname", hostname}};
  };
  for (const std::string name : {"central.kalvesta.net", "gw1.other.lan", "gw 1"}) {
    auto res = Post("/config", form(name));
    EXPECT_EQ(res->status, 200) << name;
    EXPECT_NE(res->body.find("refused: give one name of letters, digits and"), std::string::npos) << name;
    EXPECT_EQ(ReadText(dir_.File("config-edge.json")), file_before) << name;
    EXPECT_EQ(ReadText(dir_.File("hosts")), kHostsFile) << name;
    EXPECT_NE(settings_.GetConfigCopy().LocalNet.Hostname, name) << "a refused name stays out of the live record";
  }
  EXPECT_EQ(PostTo("/config", form("gw7")), "/status");
  EXPECT_EQ(ReadText(dir_.File("hosts")), "127.0.0.1\tlocalhost\n127.0.1.1\tgw7\n::1\tlocalhost\n");
  EXPECT_EQ(settings_.GetConfigCopy().LocalNet.Hostname, "gw7");
  EXPECT_EQ(PostTo("/config", form(SystemHostName())), "/status") << "the system's own name, dots and all";
  EXPECT_EQ(ReadText(dir_.File("hosts")),
            "127.0.0.1\tlocalhost\n127.0.1.1\t" + SystemHostName() + "\n::1\tlocalhost\n");
}

// The settings page says how the host really got its address, whatever
// the stored choice of the form.
TEST_F(PagesTest, SettingsShowWhereTheHostsAddressComesFrom) {
  const std::pair<elib::Addressing, std::string> cases[] = {
      {elib::Addressing::kStatic, "Static: set on this host"},
      {elib::Addressing::kDhcp, "DHCP: leased from a DHCP server"},
      {elib::Addressing::kUnknown, "Not known"},
  };
  for (const auto& [addressing, text] : cases) {
    std::vector<std::string> asked;
    site_.addressing = [&](const std::string& address) {
      asked.push_back(address);
      return addressing;
    };
    const std::string page = Get("/config")->body;
    EXPECT_NE(page.find("id=\"address-from\">" + text + "<"), std::string::npos) << text;
    EXPECT_EQ(page.find("The address comes from DHCP"), std::string::npos) << text;
    if (!netwk::GetDefaultIP().empty()) {
      EXPECT_EQ(asked, std::vector{netwk::GetDefaultIP()}) << text;
    }
  }
}

TEST_F(PagesTest, SettingsShowCheckAndSave) {
  // GET fills in the host's name and, for DHCP without a stored address,
  // the current one; neither is written.
  const std::string file_before = ReadText(dir_.File("config-edge.json"));
  auto shown = Get("/config");
  ASSERT_EQ(shown->status, 200);
  EXPECT_NE(shown->body.find("name=\"isstatic\""), std::string::npos);
  EXPECT_EQ(settings_.GetConfigCopy().LocalNet.Hostname, SystemHostName());
  EXPECT_EQ(ReadText(dir_.File("config-edge.json")), file_before);

  const struct {
    std::string name;
    httplib::Params form;
    std::vector<std::string> shown, not_shown;
  } refused[] = {
      {"DHCP without stored gateway and DNS",
       {{"action", "save"}, {"gateway", "192.168.1.1"}},
       {"That Gateway IP is not valid", "That DNS IP is not valid"},
       {"That Static IP/Prefix is not valid"}},
      {"static with a bad address and DNS",
       {{"action", "save"}, {"isstatic", "true"}, {"localipn", "192.168.1.300/24"}, {"gateway", "192.168.1.1"},
        {"dns", "dns.example"}},
       {"That Static IP/Prefix is not valid", "That DNS IP is not valid"},
       {"That Gateway IP is not valid"}},
      {"static address without prefix",
       {{"action", "save"}, {"isstatic", "true"}, {"localipn", "192.168.1.20"}, {"gateway", "fe80::1"},
        {"dns", "192.168.1.1"}},
       {"That Static IP/Prefix is not valid"},
       {"That Gateway IP is not valid", "That DNS IP is not valid"}},
  };
  {
    std::unique_lock lock(settings_.ConfigMutex());
    settings_.GetConfigInstance()->LocalNet.LocalIPn = "192.168.1.10/24";
  }
  for (const auto& c : refused) {
    auto res = Post("/config", c.form);
    EXPECT_EQ(res->status, 200) << c.name;
    for (const std::string& message : c.shown) EXPECT_NE(res->body.find(AsHTML(message)), std::string::npos) << c.name;
    for (const std::string& message : c.not_shown) EXPECT_EQ(res->body.find(AsHTML(message)), std::string::npos) << c.name;
    EXPECT_EQ(ReadText(dir_.File("config-edge.json")), file_before) << c.name << ": nothing written";
    EXPECT_EQ(ReadText(dir_.File("hosts")), kHostsFile) << c.name;
  }
  EXPECT_EQ(settings_.GetConfigCopy().LocalNet.LocalIPn, "192.168.1.20") << "the entered value stays in memory";

  EXPECT_EQ(PostTo("/config", {{"action", "reboot"}}), "/status");
  EXPECT_EQ(ReadText(dir_.File("config-edge.json")), file_before);

  const httplib::Params good{{"action", "save"},          {"isstatic", "true"}, {"localipn", " 192.168.1.50/24 "},
                             {"gateway", "192.168.1.1"},   {"dns", "fd00::53"}};
  EXPECT_EQ(PostTo("/config", good), "/status");
  emodels::EdgeConfig saved;
  ASSERT_TRUE(emodels::DecodeOver(saved, ReadText(dir_.File("config-edge.json"))));
  EXPECT_EQ(saved.LocalNet, (emodels::LocalNetSettings{"", true, "192.168.1.50/24", "192.168.1.1", "fd00::53"}))
      << "the page sends no host name, so an empty one is stored";
  // The loopback line keeps the system's name; the other lines stay.
  EXPECT_EQ(ReadText(dir_.File("hosts")), "127.0.0.1\tlocalhost\n127.0.1.1\t" + SystemHostName() + "\n::1\tlocalhost\n");
}

}  // namespace
}  // namespace kv::handlers
