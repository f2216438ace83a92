// The monitor page over loopback HTTP: the page with the stored settings and
// history, and its posts (settings with their fallbacks, the plug check and
// programming against our fake plug, the switch and the actions).
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include "handlers/handlers.h"
#include "support/fake_plug.h"
#include "support/temp_dir.h"
#include "webserver/webserver.h"

namespace kv::handlers {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

class MonitorPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { BuildTemplatesHTML(); }

  MonitorPageTest()
      : store_(dir_.path() / "data"),
        sessions_(elib::SessionKey{9}),
        plug_({}, {"--listen", "127.0.0.1", "--port", "0", "--log", dir_.File("plug.log")}),
        monitor_({.config_path = dir_.File("monitor-cfg.json"),
                  .log_path = dir_.File("monitor-log.json"),
                  .ping = [](const std::string&) { return true; },
                  .plug_timeout = std::chrono::milliseconds(1000)}) {
    EXPECT_TRUE(store_.Open());
    EXPECT_TRUE(plug_.ready());
    site_.sessions = &sessions_;
    site_.node_config = [] { return models::Config{}; };
    site_.edge_config = [] { return emodels::EdgeConfig{}; };
    site_.store = &store_;
    site_.monitor = &monitor_;
    site_.monitor_running = [this] { return running_; };
    site_.monitor_switch = [this](bool on) { switches_.push_back(on), running_ = on; };
    server_ = std::make_unique<webserver::WebServerInst>("127.0.0.1", "0",
                                                         Router(site_));
    server_->ManageServer(true);
    const elib::Session session = sessions_.Start(elib::Session{elib::Auth{"admin", true, true}, ""});
    headers_.emplace("Cookie", "user-session=" + sessions_.CookieValue(session));
    headers_.emplace("Origin", "http://127.0.0.1:" + std::to_string(server_->BoundPort()));
    token_ = session.csrf;
  }

  std::string PlugAddress() const { return "127.0.0.1:" + std::to_string(plug_.port()); }

  httplib::Client Client() const { return httplib::Client("127.0.0.1", server_->BoundPort()); }

  // A post as the page sends it: from the site's origin, with the form token.
  httplib::Result Post(httplib::Params form) {
    form.emplace("csrf", token_);
    auto res = Client().Post("/monitor/config", headers_, form);
    EXPECT_TRUE(res);
    return res;
  }

  std::vector<std::string> PlugCommands() const {
    std::ifstream in(dir_.File("plug.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  emodels::MonitorConfig Settings() { return emodels::GetMonitor(monitor_.Options().config_path); }
  emodels::MonitorLog History() { return emodels::GetMonitorLog(monitor_.Options().log_path); }

  kv::testing::TempDir dir_;
  emodels::Store store_;
  elib::Sessions sessions_;
  kv::testing::FakePlug plug_;
  elib::MonitorInst monitor_;
  bool running_ = false;
  std::vector<bool> switches_;
  Site site_;
  httplib::Headers headers_;
  std::string token_;
  std::unique_ptr<webserver::WebServerInst> server_;
};

TEST_F(MonitorPageTest, ShowsTheSettingsAndTheHistoryEscaped) {
  emodels::MonitorConfig settings = Settings();
  settings.PlugIP = "192.168.9.9";
  settings.Name = "Modem <plug>";
  ASSERT_TRUE(emodels::Save(settings, monitor_.Options().config_path));
  emodels::MonitorLog log = History();
  log.Log = {"2024/08/13 08:19:05: Network is Down to <script>x</script>", "2024/08/13 08:19:05: Rebooting"};
  ASSERT_TRUE(emodels::Save(log, monitor_.Options().log_path));

  auto res = Client().Get("/monitor/config", headers_);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr(R"(<a href="/tools">Tools</a>)"));
  EXPECT_THAT(res->body, HasSubstr(R"(value="Modem &lt;plug&gt;")"));
  EXPECT_THAT(res->body, HasSubstr(R"(href="http://192.168.9.9" target="_blank")"));
  EXPECT_THAT(res->body, HasSubstr(R"(name="polltime" size="4" value="30")"));
  EXPECT_THAT(res->body, HasSubstr(R"(id="monitor-history">2024&#x2F;08&#x2F;13 08:19:05: Network is Down to )"
                                   "&lt;script&gt;x&lt;&#x2F;script&gt;\n2024&#x2F;08&#x2F;13 08:19:05: Rebooting\n</pre>"));
  EXPECT_THAT(res->body, Not(HasSubstr("<script>x")));
  EXPECT_THAT(res->body, HasSubstr(R"(value="plug-reboot")"));

  // Without a login the page is not shown.
  EXPECT_EQ(Client().Get("/monitor/config")->status, 303);
}

// Bad numbers and a bad target fall back; the plug is checked, programmed
// and checked again, and the page is shown again (update) or left (save).
TEST_F(MonitorPageTest, SavingStoresTheSettingsAndSetsUpThePlug) {
  ::setenv("KALVESTA_MONITOR_FALLBACK", "127.0.0.9", 1);
  auto res = Post({{"action", "update"},
                   {"name", "  Modem plug "},
                   {"plugip", " " + PlugAddress() + " "},
                   {"targetip", "999.1.1.1"},
                   {"polltime", "abc"},
                   {"errorlimit", "5"},
                   {"offtime", "-4"},
                   {"boottime", "12x"}});
  ::unsetenv("KALVESTA_MONITOR_FALLBACK");
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/monitor/config");
  const emodels::MonitorConfig settings = Settings();
  EXPECT_EQ(settings.Name, "Modem plug");
  EXPECT_EQ(settings.PlugIP, PlugAddress());  // not an address alone, but stored all the same
  EXPECT_EQ(settings.TargetIP, "127.0.0.9");
  EXPECT_EQ(settings.PollTime, 30);
  EXPECT_EQ(settings.ErrorLimit, 5);
  EXPECT_EQ(settings.OffTime, -4);
  EXPECT_EQ(settings.BootTime, 300);
  EXPECT_THAT(PlugCommands(), ElementsAre("/cm?cmnd=PowerOnState", "/cm?cmnd=PowerOnState+1", "/cm?cmnd=PowerOnState"));
  EXPECT_THAT(History().Log, ElementsAre(EndsWith("detected device needs programming"),
                                         EndsWith("device has been programmed"), EndsWith("device is working")));

  res = Post({{"action", "save"}, {"plugip", PlugAddress()}, {"targetip", "10.1.2.3"}});
  EXPECT_EQ(res->get_header_value("Location"), "/tools");
  EXPECT_EQ(Settings().TargetIP, "10.1.2.3");
  EXPECT_THAT(PlugCommands(), ::testing::SizeIs(4));  // programmed already: one check
}

// A plug address that is no address or host name is refused at save: the
// page shows why, the stored settings stay and the plug hears nothing.
TEST_F(MonitorPageTest, APlugAddressThatIsNoHostIsRefusedAndTheStoredOneStays) {
  emodels::MonitorConfig stored = Settings();
  stored.PlugIP = PlugAddress();
  ASSERT_TRUE(emodels::Save(stored, monitor_.Options().config_path));
  const emodels::MonitorConfig before = Settings();
  const std::string refused[] = {"", "http://" + PlugAddress(), PlugAddress() + "/cm", "plug:99999"};
  for (const std::string& bad : refused) {
    auto res = Post({{"action", "update"}, {"name", "changed"}, {"plugip", bad}, {"targetip", "10.1.2.3"}});
    EXPECT_EQ(res->status, 200) << bad;
    EXPECT_THAT(res->body, HasSubstr("refused: give an IP address or host name")) << bad;
    EXPECT_THAT(res->body, HasSubstr(R"(value="changed")")) << "the entered values are shown again";
  }
  EXPECT_EQ(Settings(), before);
  EXPECT_THAT(PlugCommands(), ::testing::IsEmpty());
}

TEST_F(MonitorPageTest, TheSwitchAndTheActions) {
  emodels::MonitorConfig settings = Settings();
  settings.PlugIP = PlugAddress();
  ASSERT_TRUE(emodels::Save(settings, monitor_.Options().config_path));
  const struct {
    std::string action;
    std::string monitor;
    std::string location;
  } cases[] = {
      {"close", "true", "/tools"},
      {"close", "true", "/tools"},  // running already: no second start
      {"plug-reboot", "", "/monitor/config"},
      {"nonsense", "", "/monitor/config"},
      {"plug-stat", "", "/monitor/config"},
  };
  for (const auto& c : cases) {
    httplib::Params form{{"action", c.action}};
    if (!c.monitor.empty()) form.emplace("monitor", c.monitor);
    auto res = Post(form);
    EXPECT_EQ(res->status, 303) << c.action;
    EXPECT_EQ(res->get_header_value("Location"), c.location) << c.action;
  }
  EXPECT_THAT(switches_, ElementsAre(true, false));
  EXPECT_THAT(PlugCommands(), ElementsAre("/cm?cmnd=Backlog+Power+off%3B+Delay+100%3B+Power+on", "/cm?cmnd=PowerOnState"));
}

}  // namespace
}  // namespace kv::handlers
