// The edge site over real loopback HTTP: the guard and the login with its
// return target, the session's renewal and expiry, refused cookies, logout,
// clean-path redirects, static files and 404, and escaping on the pages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>

#include "handlers/handlers.h"
#include "support/temp_dir.h"
#include "webserver/webserver.h"

namespace kv::handlers {
namespace {

const embedded::File kAssets[] = {
    {"css/layout-local.css", "body { margin: 0; }\n"},
    {"robots.txt", "User-agent: *\nDisallow: /\n"},
};

// The value a Set-Cookie line gives the session cookie, "" when none.
std::string SessionCookie(const httplib::Result& res) {
  const std::string line = res->get_header_value("Set-Cookie");
  const std::string prefix = "user-session=";
  if (!line.starts_with(prefix)) return "";
  return line.substr(prefix.size(), line.find(';') - prefix.size());
}

class SiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(BuildTemplatesHTML(), GetAllHTMLTemplates().size()); }

  SiteTest() : store_(dir_.path()), sessions_(elib::SessionKey{7}, [this] { return Now(); }) {
    EXPECT_TRUE(store_.Open());
    site_.sessions = &sessions_;
    site_.login = [this](const std::string& user, const std::string& password) {
      std::lock_guard lock(mu_);
      logins_.emplace_back(user, password);
      return answer_;
    };
    site_.node_config = [] {
      models::Config config;
      config.ConfigServer = "https://portal.example.test";
      config.Wireguard.SecureIP = "100.64.0.5";
      config.Wireguard.PrivateDNS = "edge-5.mesh.test";
      return config;
    };
    site_.edge_config = [] { return emodels::EdgeConfig{}; };
    site_.store = &store_;
    site_.scanner_running = [] { return false; };
    site_.assets = kAssets;
    server_ = std::make_unique<webserver::WebServerInst>("127.0.0.1", "0",
                                                         [this](httplib::Server& s) { MountRoutes(s, site_); });
    server_->ManageServer(true);
    EXPECT_TRUE(server_->Running());
  }

  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::now() + std::chrono::seconds(clock_offset_.load());
  }

  httplib::Client Client() const { return httplib::Client("127.0.0.1", server_->BoundPort()); }

  httplib::Result Get(const std::string& target, const std::string& cookie = "") {
    httplib::Headers headers;
    if (!cookie.empty()) headers.emplace("Cookie", "user-session=" + cookie);
    auto res = Client().Get(target.c_str(), headers);
    EXPECT_TRUE(res) << target;
    return res;
  }

  httplib::Result PostLogin(const std::string& username, const std::string& password, const std::string& cookie = "") {
    httplib::Headers headers;
    if (!cookie.empty()) headers.emplace("Cookie", "user-session=" + cookie);
    httplib::Params form{{"username", username}, {"password", password}, {"action", "save"}};
    auto res = Client().Post("/login", headers, form);
    EXPECT_TRUE(res);
    return res;
  }

  // A cookie of a logged-in "admin".
  std::string LoggedIn() {
    auto res = PostLogin("admin", "secret");
    EXPECT_EQ(res->status, 303);
    return SessionCookie(res);
  }

  size_t LoginCalls() {
    std::lock_guard lock(mu_);
    return logins_.size();
  }

  kv::testing::TempDir dir_;
  emodels::Store store_;
  std::atomic<int64_t> clock_offset_ = 0;
  elib::Sessions sessions_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> logins_;
  util::Result<bool> answer_ = true;
  Site site_;
  std::unique_ptr<webserver::WebServerInst> server_;
};

TEST_F(SiteTest, GuardSendsToLoginAndLoginReturnsToTheTargetAsReceived) {
  for (const std::string target : {"/status", "/network?tab=2&view=all"}) {
    auto guarded = Get(target);
    EXPECT_EQ(guarded->status, 303) << target;
    EXPECT_EQ(guarded->get_header_value("Location"), "/login");
    EXPECT_EQ(guarded->body, "") << "the page must not run";
    const std::string anonymous = SessionCookie(guarded);
    EXPECT_EQ(sessions_.Decode(anonymous)->ReturnURI, target);

    auto login = PostLogin("Admin", "secret", anonymous);
    EXPECT_EQ(login->status, 303);
    EXPECT_EQ(login->get_header_value("Location"), target);
    const auto session = sessions_.Decode(SessionCookie(login));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->auth, (elib::Auth{"admin", true, true}));
    EXPECT_EQ(session->ReturnURI, "");

    auto page = Get(target, SessionCookie(login));
    EXPECT_EQ(page->status, 200) << target;
    EXPECT_NE(page->body.find("bi-person-circle\"></i> Admin</a>"), std::string::npos) << "title-cased user";
    // mstch escapes "/" too; the browser reads the entity back.
    EXPECT_NE(page->body.find("href=\"https:&#x2F;&#x2F;portal.example.test\""), std::string::npos) << "Portal link";
  }
  EXPECT_EQ(logins_.front(), (std::pair<std::string, std::string>{"admin", "secret"}));
  // Without a stored target the login goes to the status page.
  EXPECT_EQ(PostLogin("admin", "secret")->get_header_value("Location"), "/status");
}

TEST_F(SiteTest, FailedLoginsShowTheFormAgainAndAnEmptyPasswordNeverAsks) {
  const struct {
    const char* what;
    util::Result<bool> answer;
    std::string password;
    size_t calls;
  } cases[] = {
      {"refused", false, "wrong", 1},
      {"agent unreachable", util::Fail("dial unix: connection refused"), "secret", 1},
      {"empty password", true, "", 0},
  };
  for (const auto& c : cases) {
    answer_ = c.answer;
    const size_t before = LoginCalls();
    auto res = PostLogin("admin", c.password);
    EXPECT_EQ(res->status, 303) << c.what;
    EXPECT_EQ(res->get_header_value("Location"), "/login") << c.what;
    EXPECT_EQ(SessionCookie(res), "") << c.what;
    EXPECT_EQ(LoginCalls() - before, c.calls) << c.what;
  }
}

TEST_F(SiteTest, EachGuardedRequestRenewsTheSessionWhichOtherwiseExpires) {
  const std::string first = LoggedIn();
  clock_offset_ = 500;
  auto renewed = Get("/status", first);
  EXPECT_EQ(renewed->status, 200);
  const std::string second = SessionCookie(renewed);
  ASSERT_NE(second, "");
  EXPECT_NE(renewed->get_header_value("Set-Cookie").find("Max-Age=600"), std::string::npos);

  clock_offset_ = 1000;  // 1000 s after the login, 500 s after the renewal
  EXPECT_EQ(Get("/status", second)->status, 200);
  auto expired = Get("/status", first);
  EXPECT_EQ(expired->status, 303);
  EXPECT_EQ(expired->get_header_value("Location"), "/login");
}

TEST_F(SiteTest, ForgedOrAlteredCookiesAreRefused) {
  const std::string good = LoggedIn();
  std::string altered = good;
  altered[3] = altered[3] == 'x' ? 'y' : 'x';
  const std::string foreign = elib::Sessions(elib::SessionKey{8}).Encode({elib::Auth{"admin", true, true}, ""});
  for (const std::string& cookie : {altered, foreign, std::string("garbage")}) {
    auto res = Get("/status", cookie);
    EXPECT_EQ(res->status, 303) << cookie;
    EXPECT_EQ(res->get_header_value("Location"), "/login");
  }
}

TEST_F(SiteTest, LogoutDeletesTheCookie) {
  const std::string cookie = LoggedIn();
  auto res = Get("/logout", cookie);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/");
  EXPECT_EQ(res->get_header_value("Set-Cookie"), "user-session=; Path=/; Max-Age=0; HttpOnly");
}

TEST_F(SiteTest, RoutesRedirectsAssetsAndNotFound) {
  const std::string cookie = LoggedIn();
  const struct {
    std::string method, target;
    int status;
    std::string location;  // or the start of the body
  } cases[] = {
      {"GET", "/", 303, "/status"},
      {"GET", "/a/../status?x=1", 301, "/status?x=1"},
      {"GET", "//login", 301, "/login"},
      {"GET", "/./robots.txt", 301, "/robots.txt"},
      {"GET", "/css//layout-local.css", 301, "/css/layout-local.css"},
      {"POST", "/x/../login", 308, "/login"},
      {"POST", "/status", 303, "/status"},  // without an action nothing runs
      {"GET", "/robots.txt", 200, "User-agent: *\nDisallow: /\n"},
      {"GET", "/css/layout-local.css", 200, "body {"},
      {"GET", "/nothing-here", 404, ""},
      {"GET", "/css/", 404, ""},
      {"GET", "/forward/192.168.1.20", 200, "<!doctype html>"},
      {"GET", "/forward/not-an-address", 404, ""},
  };
  for (const auto& c : cases) {
    httplib::Headers headers{{"Cookie", "user-session=" + cookie}};
    auto res = c.method == "GET" ? Client().Get(c.target.c_str(), headers) : Client().Post(c.target.c_str(), headers, "", "text/plain");
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.target;
    if (c.status >= 300 && c.status < 400)
      EXPECT_EQ(res->get_header_value("Location"), c.location) << c.target;
    else
      EXPECT_TRUE(res->body.starts_with(c.location)) << c.target;
  }
  // Static files need no login and never meet the guard.
  auto asset = Get("/css/layout-local.css");
  EXPECT_EQ(asset->status, 200);
  EXPECT_EQ(asset->get_header_value("Content-Type"), "text/css; charset=utf-8");
  EXPECT_FALSE(asset->has_header("Set-Cookie"));
  EXPECT_EQ(Get("/robots.txt")->get_header_value("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(SiteTest, LoginPageShowsTheFormAndLocalAssetsOnly) {
  auto res = Get("/login");
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  for (const char* part : {"name=\"username\"", "name=\"password\"", "name=\"action\" value=\"save\"",
                           "You are connecting to", "from 127.0.0.1", "href=\"/login\">Login</a>",
                           "href=\"https:&#x2F;&#x2F;docs.kalvesta.net\" target=\"_blank\""})
    EXPECT_NE(res->body.find(part), std::string::npos) << part;
  // Style sheets, fonts and scripts come from the site itself.
  const std::regex external(R"re(<(link|script)[^>]*(href|src)="(?!/)[^"]*")re");
  EXPECT_FALSE(std::regex_search(res->body, external));
}

TEST_F(SiteTest, DeviceNamesAreEscapedOnThePages) {
  emodels::Network network;
  network.Name = network.NetIPMask = "192.168.1.0/24";
  network.NetIP = "192.168.1.0";
  ASSERT_TRUE(store_.SaveNetwork(network));
  emodels::Node node;
  node.Name = "<script>alert(1)</script>";
  node.IP = "192.168.1.20";
  node.IPint = 0xC0A80114;
  node.Network = "192.168.1.0/24";
  node.Vendor = "A Vendor With A Rather Long Registered Name";
  emodels::Forward forward = emodels::NewForward(node, 554, "rtsp");
  forward.Enabled = true;
  forward.SourcePort = 10001;
  node.Forwards = {forward};
  ASSERT_TRUE(store_.SaveNode(node));

  const std::string cookie = LoggedIn();
  for (const std::string page : {"/network", "/status"}) {
    auto res = Get(page, cookie);
    ASSERT_EQ(res->status, 200) << page;
    EXPECT_EQ(res->body.find("<script>alert(1)"), std::string::npos) << page;
    EXPECT_NE(res->body.find("&lt;script&gt;alert(1)&lt;&#x2F;script&gt;"), std::string::npos) << page;
    EXPECT_NE(res->body.find("100.64.0.5:10001"), std::string::npos) << page << ": forward from the mesh address";
    EXPECT_EQ(res->body.find("No port forwards configured yet."), std::string::npos) << page;
  }
  auto network_page = Get("/network", cookie);
  EXPECT_NE(network_page->body.find("Network Scan Results for 192.168.1.0&#x2F;24"), std::string::npos);
  EXPECT_NE(network_page->body.find("A Vendor With A Rather..."), std::string::npos) << "vendor cut to 25";
  EXPECT_NE(network_page->body.find("value=\"scan-once\">Scan Now"), std::string::npos);
  EXPECT_EQ(network_page->body.find("No devices found on the network."), std::string::npos);
}

TEST_F(SiteTest, EmptyStoreShowsTheEmptyRows) {
  auto res = Get("/status", LoggedIn());
  ASSERT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("No port forwards configured yet."), std::string::npos);
  EXPECT_NE(res->body.find("edge-5.mesh.test"), std::string::npos);
}

TEST(RenderTemplate, AMissingPageIsAnInternalServerError) {
  BuildTemplatesHTML();
  Site site;
  httplib::Response res;
  renderTemplate(res, site, "no-such-page.html", {});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Internal Server Error");
}

}  // namespace
}  // namespace kv::handlers
