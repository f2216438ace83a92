// The edge site over real loopback HTTP: the guard and the login with its
// return target, sessions on the server (idle end, logout, forged and
// unknown cookies), where requests come from (the Host, Origin and Referer
// checks and the form token of every post), the headers of every answer,
// clean-path redirects, static files and 404, and escaping on the pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <httplib.h>

#include "handlers/handlers.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "webserver/webserver.h"

namespace kv::handlers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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

// The form token a page carries in its forms, "" when none.
std::string FormTokenIn(const std::string& page) {
  std::smatch match;
  static const std::regex field(R"re(<input type="hidden" name="csrf" value="([A-Za-z0-9_-]*)">)re");
  return std::regex_search(page, match, field) ? match[1].str() : "";
}

// A request that carries the cookie, to ask the sessions about it.
httpd::Request WithCookie(const std::string& cookie) {
  httpd::Request req;
  req.headers.emplace("Cookie", "user-session=" + cookie);
  return req;
}

// A browser's visit: its cookie and the form token of the last page it got.
struct Visit {
  std::string cookie, token;
};

class SiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(BuildTemplatesHTML(), GetAllHTMLTemplates().size()); }

  SiteTest() : store_(dir_.path()), sessions_(elib::SessionKey{7}, [this] { return Now(); }) {
    EXPECT_TRUE(store_.Open());
    site_.sessions = &sessions_;
    site_.login_throttle = &throttle_;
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
    site_.socks_switch = [this](bool) { ++switches_; };
    site_.site_names = [] { return std::vector<std::string>{"127.0.0.1", "edge-5.lan"}; };
    site_.assets = kAssets;
    server_ = std::make_unique<webserver::WebServerInst>("127.0.0.1", "0",
                                                         Router(site_));
    server_->ManageServer(true);
    EXPECT_TRUE(server_->Running());
  }

  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::now() + std::chrono::seconds(clock_offset_.load());
  }

  httplib::Client Client() const { return httplib::Client("127.0.0.1", server_->BoundPort()); }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(server_->BoundPort()); }

  httplib::Result Get(const std::string& target, const std::string& cookie = "") {
    httplib::Headers headers;
    if (!cookie.empty()) headers.emplace("Cookie", "user-session=" + cookie);
    auto res = Client().Get(target.c_str(), headers);
    EXPECT_TRUE(res) << target;
    return res;
  }

  // A post of a page of the site: from its origin unless the headers say
  // otherwise, with the cookie, the form and the token when given.
  httplib::Result Post(const std::string& target, const Visit& visit, std::string form,
                       httplib::Headers headers = {}) {
    if (!headers.contains("Origin") && !headers.contains("Referer")) headers.emplace("Origin", Origin());
    if (!visit.cookie.empty()) headers.emplace("Cookie", "user-session=" + visit.cookie);
    if (!visit.token.empty()) form += (form.empty() ? "csrf=" : "&csrf=") + visit.token;
    auto res = Client().Post(target.c_str(), headers, form, "application/x-www-form-urlencoded");
    EXPECT_TRUE(res) << target;
    return res;
  }

  // The login page as a browser gets it: with the cookie it has, or the
  // one the page gives.
  Visit LoginPage(const std::string& cookie = "") {
    auto page = Get("/login", cookie);
    EXPECT_EQ(page->status, 200);
    const std::string given = SessionCookie(page);
    return {given.empty() ? cookie : given, FormTokenIn(page->body)};
  }

  // The login form sent from the login page.
  httplib::Result PostLogin(const std::string& username, const std::string& password, const std::string& cookie = "") {
    const Visit visit = LoginPage(cookie);
    return Post("/login", visit, "username=" + username + "&password=" + password + "&action=save");
  }

  // A browser in which "admin" is logged in, with the token of its session.
  Visit LoggedIn() {
    auto res = PostLogin("admin", "secret");
    EXPECT_EQ(res->status, 303);
    const Visit visit{SessionCookie(res), sessions_.Get(WithCookie(SessionCookie(res))).csrf};
    EXPECT_NE(visit.token, "");
    return visit;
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
  std::atomic<int> switches_ = 0;
  // The login throttle's clock, moved by the tests.
  std::atomic<int64_t> throttle_seconds_ = 0;
  elib::LoginThrottle throttle_{{}, [this] {
    return std::chrono::steady_clock::time_point{} + std::chrono::seconds(throttle_seconds_.load());
  }};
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
    EXPECT_EQ(sessions_.Get(WithCookie(anonymous)).ReturnURI, target);

    auto login = PostLogin("Admin", "secret", anonymous);
    EXPECT_EQ(login->status, 303);
    EXPECT_EQ(login->get_header_value("Location"), target);
    const std::string cookie = SessionCookie(login);
    ASSERT_NE(cookie, "");
    EXPECT_NE(cookie, anonymous) << "a login moves the session to a new id";
    const elib::Session session = sessions_.Get(WithCookie(cookie));
    EXPECT_EQ(session.auth, (elib::Auth{"admin", true, true}));
    EXPECT_EQ(session.ReturnURI, "");
    EXPECT_EQ(Get(target, anonymous)->status, 303) << "the cookie of before the login opens nothing";

    auto page = Get(target, cookie);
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
    int status;
    std::string message;
  } cases[] = {
      {"refused", false, "wrong", 1, 401, "Wrong user name or password."},
      {"agent unreachable", util::Fail("dial unix: connection refused"), "secret", 1, 503,
       "The central server cannot be reached. Try again later."},
      {"empty password", true, "", 0, 401, "Wrong user name or password."},
  };
  for (const auto& c : cases) {
    answer_ = c.answer;
    const size_t before = LoginCalls();
    auto res = PostLogin("admin", c.password);
    EXPECT_EQ(res->status, c.status) << c.what;
    EXPECT_THAT(res->body, HasSubstr(c.message)) << c.what;
    EXPECT_THAT(res->body, HasSubstr("name=\"username\" value=\"\"")) << c.what << ": the form comes back empty";
    EXPECT_EQ(SessionCookie(res), "") << c.what;
    EXPECT_EQ(LoginCalls() - before, c.calls) << c.what;
  }
}

TEST_F(SiteTest, SessionsEndAfterTenIdleMinutesAndPagesSendNoNewCookie) {
  const Visit visit = LoggedIn();
  clock_offset_ = 500;
  auto used = Get("/status", visit.cookie);
  EXPECT_EQ(used->status, 200);
  EXPECT_FALSE(used->has_header("Set-Cookie")) << "the session lives on the server: no cookie to renew";
  clock_offset_ = 1000;  // 1000 s after the login, 500 s after its last use
  EXPECT_EQ(Get("/status", visit.cookie)->status, 200);
  clock_offset_ = 1601;  // 601 s idle
  auto expired = Get("/status", visit.cookie);
  EXPECT_EQ(expired->status, 303);
  EXPECT_EQ(expired->get_header_value("Location"), "/login");
}

TEST_F(SiteTest, ForgedAlteredAndForeignCookiesAreRefused) {
  const std::string good = LoggedIn().cookie;
  std::string altered = good;
  altered[3] = altered[3] == 'x' ? 'y' : 'x';
  elib::Sessions other(elib::SessionKey{8});
  const std::string foreign = other.CookieValue(other.Start({elib::Auth{"admin", true, true}, ""}));
  for (const std::string& cookie : {altered, foreign, std::string("garbage")}) {
    auto res = Get("/status", cookie);
    EXPECT_EQ(res->status, 303) << cookie;
    EXPECT_EQ(res->get_header_value("Location"), "/login");
  }
  EXPECT_EQ(Get("/status", good)->status, 200);
}

TEST_F(SiteTest, LogoutIsAPostWithTheTokenAndEndsTheSessionForGood) {
  const Visit visit = LoggedIn();
  // A link, or a post without the token, ends nothing.
  auto link = Get("/logout", visit.cookie);
  EXPECT_EQ(link->status, 405);
  EXPECT_EQ(link->get_header_value("Allow"), "POST");
  EXPECT_EQ(Post("/logout", {visit.cookie, ""}, "")->status, 403);
  EXPECT_EQ(Post("/logout", {visit.cookie, "not-the-token"}, "")->status, 403);
  EXPECT_EQ(Get("/status", visit.cookie)->status, 200) << "still logged in";

  auto res = Post("/logout", visit, "");
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/");
  EXPECT_EQ(res->get_header_value("Set-Cookie"), "user-session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // A copy of the cookie kept elsewhere opens nothing now.
  for (const std::string page : {"/status", "/config", "/network"}) {
    auto after = Get(page, visit.cookie);
    EXPECT_EQ(after->status, 303) << page;
    EXPECT_EQ(after->get_header_value("Location"), "/login") << page;
  }
  EXPECT_EQ(Post("/status", visit, "action=socks-start")->status, 303);
  EXPECT_EQ(switches_.load(), 0) << "the ended session switched the service";
}

TEST_F(SiteTest, RequestsUnderAForeignHostAreRefusedWhateverTheMethod) {
  const Visit visit = LoggedIn();
  const size_t logins = LoginCalls();
  const std::string port = std::to_string(server_->BoundPort());
  for (const std::string& host : std::vector<std::string>{"evil.example", "evil.example:" + port, "127.0.0.2:" + port, "localhost:" + port,
                                 "edge-5.lan.evil.example", "[::1]:" + port, "", "127.0.0.1:" + port + "x"}) {
    for (const std::string method : {"GET", "HEAD", "POST", "PUT"}) {
      for (const std::string path : {"/login", "/status", "/robots.txt", "/logout"}) {
        httplib::Request req;
        req.method = method;
        req.path = path;
        req.set_header("Host", host);
        req.set_header("Origin", "http://" + host);
        req.set_header("Cookie", "user-session=" + visit.cookie);
        if (method == "POST" || method == "PUT") {
          req.body = "action=socks-start&username=admin&password=secret&csrf=" + visit.token;
          req.set_header("Content-Type", "application/x-www-form-urlencoded");
        }
        auto res = Client().send(req);
        ASSERT_TRUE(res) << method << " " << path << " Host " << host;
        EXPECT_EQ(res->status, 421) << method << " " << path << " Host " << host;
        EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
      }
    }
  }
  EXPECT_EQ(switches_.load(), 0);
  EXPECT_EQ(LoginCalls(), logins);
  EXPECT_EQ(Get("/status", visit.cookie)->status, 200) << "a refused logout ended the session";
  // The node's names, with or without the port, in any letter case.
  for (const std::string& host : std::vector<std::string>{"127.0.0.1", "127.0.0.1:" + port, "edge-5.lan", "EDGE-5.LAN:" + port, "edge-5.lan."}) {
    auto res = Client().Get("/robots.txt", {{"Host", host}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << host;
  }
}

TEST_F(SiteTest, PostsFromOtherOriginsAreRefusedBeforeAnythingRuns) {
  const Visit visit = LoggedIn();
  const std::string port = std::to_string(server_->BoundPort());
  const struct {
    const char* what;
    httplib::Headers headers;
  } refused[] = {
      {"a foreign Origin", {{"Origin", "http://evil.example"}}},
      {"a foreign Origin beside the site's Referer", {{"Origin", "http://evil.example"}, {"Referer", Origin() + "/status"}}},
      {"Origin null (a sandboxed frame, a redirect)", {{"Origin", "null"}}},
      {"another port of the node", {{"Origin", "http://127.0.0.1:1"}}},
      {"another name of the node", {{"Origin", "http://edge-5.lan:" + port}}},
      {"the site's origin over https", {{"Origin", "https://127.0.0.1:" + port}}},
      {"no Origin, a foreign Referer", {{"Referer", "http://evil.example/page.html"}}},
      {"no Origin, a Referer with user information", {{"Referer", "http://127.0.0.1:" + port + "@evil.example/"}}},
      {"neither Origin nor Referer", {{"X-Nothing", "1"}}},
  };
  for (const auto& c : refused) {
    httplib::Headers headers = c.headers;
    headers.erase("X-Nothing");
    if (headers.empty()) {
      // Post() adds the site's Origin to an empty set: send by hand.
      auto res = Client().Post("/status", {{"Cookie", "user-session=" + visit.cookie}},
                               "action=socks-start&csrf=" + visit.token, "application/x-www-form-urlencoded");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403) << c.what;
      continue;
    }
    auto res = Post("/status", visit, "action=socks-start", headers);
    EXPECT_EQ(res->status, 403) << c.what;
    EXPECT_THAT(res->body, HasSubstr("did not come from a page of this site")) << c.what;
  }
  EXPECT_EQ(switches_.load(), 0);
  // The site's own page: by Origin, or by Referer alone.
  EXPECT_EQ(Post("/status", visit, "action=socks-start")->status, 303);
  EXPECT_EQ(Post("/status", visit, "action=socks-start", {{"Referer", Origin() + "/status?x=1"}})->status, 303);
  EXPECT_EQ(switches_.load(), 2);
}

TEST_F(SiteTest, EveryPostNeedsTheFormTokenOfItsSession) {
  const Visit visit = LoggedIn();
  const Visit other = LoggedIn();
  const struct {
    const char* what;
    Visit visit;
    std::string form;
  } refused[] = {
      {"no token", {visit.cookie, ""}, "action=socks-start"},
      {"a wrong token", {visit.cookie, std::string(43, 'A')}, "action=socks-start"},
      {"the token of another session", {visit.cookie, other.token}, "action=socks-start"},
      {"the token without its cookie", {"", visit.token}, "action=socks-start"},
  };
  for (const auto& c : refused) {
    auto res = Post("/status", c.visit, c.form);
    if (c.visit.cookie.empty()) {
      EXPECT_EQ(res->status, 303) << c.what << ": no session, to the login";
      continue;
    }
    EXPECT_EQ(res->status, 403) << c.what;
    EXPECT_THAT(res->body, HasSubstr("Reload the page")) << c.what;
  }
  // A token in the query, where addresses would carry it, is not taken.
  httplib::Headers headers{{"Origin", Origin()}, {"Cookie", "user-session=" + visit.cookie}};
  auto query = Client().Post(("/status?csrf=" + visit.token).c_str(), headers, "action=socks-start",
                             "application/x-www-form-urlencoded");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->status, 403);
  EXPECT_EQ(switches_.load(), 0);
  EXPECT_EQ(Post("/status", visit, "action=socks-start")->status, 303);
  EXPECT_EQ(switches_.load(), 1);

  // The login form has the token of the visitor's session too.
  const size_t calls = LoginCalls();
  const Visit login_page = LoginPage();
  ASSERT_NE(login_page.token, "");
  EXPECT_EQ(Post("/login", {login_page.cookie, ""}, "username=admin&password=secret")->status, 403);
  EXPECT_EQ(Post("/login", {"", ""}, "username=admin&password=secret")->status, 403);
  EXPECT_EQ(Post("/login", {login_page.cookie, visit.token}, "username=admin&password=secret")->status, 403);
  EXPECT_EQ(LoginCalls(), calls) << "a refused form reached the password check";
}

// Two tabs of one browser share the session and so its token: a form of the
// first tab still posts after the second has loaded a page.
TEST_F(SiteTest, TwoTabsOfOneSessionShareItsToken) {
  const Visit visit = LoggedIn();
  const std::string first_tab = FormTokenIn(Get("/status", visit.cookie)->body);
  const std::string second_tab = FormTokenIn(Get("/network", visit.cookie)->body);
  EXPECT_EQ(first_tab, visit.token);
  EXPECT_EQ(second_tab, visit.token);
  EXPECT_EQ(Post("/status", {visit.cookie, first_tab}, "action=socks-start")->status, 303);
  EXPECT_EQ(switches_.load(), 1);
}

TEST_F(SiteTest, EveryAnswerForbidsFramingAndSniffingAndLimitsWhatPagesLoad) {
  const Visit visit = LoggedIn();
  const std::vector<std::pair<std::string, httplib::Result>> answers = [&] {
    std::vector<std::pair<std::string, httplib::Result>> all;
    all.emplace_back("login page", Get("/login"));
    all.emplace_back("a page", Get("/status", visit.cookie));
    all.emplace_back("the guard's redirect", Get("/status"));
    all.emplace_back("an asset", Get("/robots.txt"));
    all.emplace_back("404", Get("/nothing-here"));
    all.emplace_back("the event stream", Get("/tools/stream?dest=x&action=none", visit.cookie));
    all.emplace_back("421", Client().Get("/login", {{"Host", "evil.example"}}));
    all.emplace_back("403", Post("/status", {visit.cookie, ""}, "action=socks-start"));
    return all;
  }();
  for (const auto& [what, res] : answers) {
    ASSERT_TRUE(res) << what;
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "same-origin") << what;
    const std::string policy = res->get_header_value("Content-Security-Policy");
    EXPECT_THAT(policy, HasSubstr("frame-ancestors 'none'")) << what;
    EXPECT_THAT(policy, HasSubstr("default-src 'self'")) << what;
    EXPECT_THAT(policy, HasSubstr("form-action 'self'")) << what;
    EXPECT_THAT(policy, ::testing::Not(HasSubstr("'unsafe-inline'; script"))) << what;
    EXPECT_THAT(policy, ::testing::Not(::testing::ContainsRegex("script-src[^;]*unsafe"))) << what;
  }
}

// A page's own inline scripts carry the nonce of its policy, which is new
// for every answer; every other script comes from the site.
TEST_F(SiteTest, APageAdmitsItsOwnScriptsByANonceOfItsAnswer) {
  const Visit visit = LoggedIn();
  std::set<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    auto page = Get("/forward/192.168.1.20", visit.cookie);
    ASSERT_EQ(page->status, 200);
    std::smatch match;
    const std::string policy = page->get_header_value("Content-Security-Policy");
    ASSERT_TRUE(std::regex_search(policy, match, std::regex("script-src 'self' 'nonce-([A-Za-z0-9_-]{24})'"))) << policy;
    const std::string nonce = match[1].str();
    nonces.insert(nonce);
    const std::regex script("<script([^>]*)>");
    int inline_scripts = 0;
    for (auto it = std::sregex_iterator(page->body.begin(), page->body.end(), script); it != std::sregex_iterator();
         ++it) {
      const std::string attributes = (*it)[1].str();
      if (attributes.find("src=\"/") != std::string::npos) continue;
      EXPECT_EQ(attributes, " nonce=\"" + nonce + "\"");
      ++inline_scripts;
    }
    EXPECT_GE(inline_scripts, 1);
  }
  EXPECT_EQ(nonces.size(), 2u);
}

// Over HTTPS the session's cookie is the TLS one, Secure, and its session
// serves TLS requests only; posts must come from the https origin.
TEST_F(SiteTest, OverTlsTheCookieIsSecureAndServesTlsOnly) {
  const std::string certificate = dir_.File("site.crt"), key = dir_.File("site.key");
  webserver::WebServerInst tls_server(
      "127.0.0.1", "0", Router(site_), httpd::Limits{},
      webserver::TlsListener{"0", [&] { return webserver::LoadOrMakeIdentity(certificate, key, "edge-5.lan"); }});
  tls_server.ManageServer(true);
  const int port = tls_server.BoundTlsPort();
  ASSERT_GT(port, 0);
  const std::string origin = fmt::format("https://edge-5.lan:{}", port);
  const auto fetch = [&](const std::string& path, std::vector<std::string> headers, const std::string& form = "") {
    return kv::testing::Fetch({.method = form.empty() ? "GET" : "POST",
                               .url = origin + path,
                               .body = form,
                               .headers = std::move(headers),
                               .ca_file = certificate,
                               .resolve = {fmt::format("edge-5.lan:{}:127.0.0.1", port)}});
  };
  const auto cookie_of = [](const kv::testing::HttpResult& answer) {
    const std::string line = answer.Header("Set-Cookie");
    return line.substr(0, line.find(';'));
  };

  const kv::testing::HttpResult page = fetch("/login", {});
  ASSERT_EQ(page.status, 200) << page.error;
  EXPECT_THAT(page.Header("Set-Cookie"), ::testing::MatchesRegex("__Host-user-session=[^;]+; Path=/; Max-Age=43200; "
                                                                 "HttpOnly; SameSite=Strict; Secure"));
  const std::string visitor = cookie_of(page), token = FormTokenIn(page.body);
  const std::string form = "username=admin&password=secret&action=save&csrf=" + token;
  // The plain site's origin is not this site's.
  EXPECT_EQ(fetch("/login", {"Cookie: " + visitor, fmt::format("Origin: http://edge-5.lan:{}", port)}, form).status, 403);
  const kv::testing::HttpResult login = fetch("/login", {"Cookie: " + visitor, "Origin: " + origin}, form);
  EXPECT_EQ(login.status, 303);
  const std::string cookie = cookie_of(login);
  ASSERT_THAT(cookie, ::testing::StartsWith("__Host-user-session="));
  EXPECT_THAT(login.Header("Set-Cookie"), ::testing::EndsWith("; Secure"));
  EXPECT_EQ(fetch("/status", {"Cookie: " + cookie}).status, 200);
  // The same id under the plain cookie, on the plain site, opens nothing.
  const std::string value = cookie.substr(cookie.find('=') + 1);
  EXPECT_EQ(Get("/status", value)->status, 303);
}

TEST_F(SiteTest, RoutesRedirectsAssetsAndNotFound) {
  const Visit visit = LoggedIn();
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
    auto res = c.method == "GET" ? Get(c.target, visit.cookie) : Post(c.target, visit, "");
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

TEST_F(SiteTest, LoginPageShowsTheFormWithItsTokenAndLocalAssetsOnly) {
  auto res = Get("/login");
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  for (const char* part : {"name=\"username\"", "name=\"password\"", "name=\"action\" value=\"save\"",
                           "You are connecting to", "from 127.0.0.1", "href=\"/login\">Login</a>",
                           "href=\"https:&#x2F;&#x2F;docs.kalvesta.net\" target=\"_blank\""})
    EXPECT_NE(res->body.find(part), std::string::npos) << part;
  // The visitor's session, made for the form's token.
  EXPECT_THAT(res->get_header_value("Set-Cookie"),
              ::testing::MatchesRegex("user-session=[^;]+; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict"));
  EXPECT_EQ(FormTokenIn(res->body), sessions_.Get(WithCookie(SessionCookie(res))).csrf);
  EXPECT_EQ(FormTokenIn(res->body).size(), 43u);
  // Style sheets, fonts and scripts come from the site itself.
  const std::regex external(R"re(<(link|script)[^>]*(href|src)="(?!/)[^"]*")re");
  EXPECT_FALSE(std::regex_search(res->body, external));
}

// What the call gave, and the milliseconds it took.
template <class F>
auto Timed(F&& call) {
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  return std::pair{std::move(result),
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()};
}

// Guessing from one host: after five free failures every try waits, and a
// try that comes too early is answered at once without asking the central
// server, even with the right password; twenty failures lock the login.
TEST_F(SiteTest, GuessesWaitLongerAndLongerAndNeverReachTheCentralServerEarly) {
  answer_ = false;
  const Visit visit = LoginPage();
  const auto guess = [&](const std::string& password) {
    return Post("/login", visit, "username=admin&password=" + password + "&action=save");
  };
  std::map<int, int> statuses;
  double asked_ms = 0, throttled_ms = 0;
  const auto timed_guess = [&](int i) {
    auto [res, ms] = Timed([&] { return guess("guess-" + std::to_string(i)); });
    (res->status == 429 ? throttled_ms : asked_ms) += ms;
    ++statuses[res->status];
    return std::move(res);
  };
  for (int i = 0; i < 299; ++i) timed_guess(i);
  const httplib::Result last = timed_guess(299);
  EXPECT_EQ(statuses, (std::map<int, int>{{401, 6}, {429, 294}}));
  EXPECT_EQ(LoginCalls(), 6u);
  EXPECT_EQ(last->get_header_value("Retry-After"), "1");
  EXPECT_THAT(last->body, HasSubstr("Too many failed logins. Wait 1 second before trying again."));
  EXPECT_THAT(last->body, Not(HasSubstr("guess-299")));

  answer_ = true;
  EXPECT_EQ(guess("secret")->status, 429) << "the right password, too early";
  EXPECT_EQ(LoginCalls(), 6u);

  answer_ = false;
  for (int failures = 6; failures < 20; ++failures) {
    throttle_seconds_ += 30;
    ASSERT_EQ(guess("guess")->status, 401) << failures;
  }
  auto locked = guess("guess");
  EXPECT_EQ(locked->status, 429);
  EXPECT_EQ(locked->get_header_value("Retry-After"), "300");
  EXPECT_THAT(locked->body, HasSubstr("Too many failed logins: login is locked. Try again in 5 minutes."));

  throttle_seconds_ += 300;
  answer_ = true;
  EXPECT_EQ(guess("secret")->status, 303);
  answer_ = false;
  EXPECT_EQ(PostLogin("admin", "guess")->status, 401) << "a login clears the count";
  std::cout << fmt::format("one login over loopback: asked {:.2f} ms, refused by the throttle {:.2f} ms\n",
                           asked_ms / statuses[401], throttled_ms / statuses[429]);
}

// The local administrator's own password decides for "admin" whether or
// not the central server answers; other users (and "admin" while no local
// password is set) are the central server's, and an unreachable one is told
// apart from a refusal.
TEST_F(SiteTest, TheLocalAdministratorLogsInWhileTheCentralServerIsOutOfReach) {
  static const std::string hash = emodels::HashAdminPassword("local-pw-x7").value();
  const util::Result<bool> down = util::Fail("failed to contact server https://portal.example.test: connection refused");
  const struct {
    const char* what;
    bool local;
    std::string user, password;
    util::Result<bool> central;
    int status;
    std::string message;  // or where the login goes
    size_t calls;
  } cases[] = {
      {"local password, central down", true, "Admin", "local-pw-x7", down, 303, "/status", 0},
      {"wrong local password", true, "admin", "central-pw-x7", true, 401, "Wrong user name or password.", 0},
      {"central user, central down", true, "ann", "ann-pw-x7", down, 503,
       "The central server cannot be reached; the local administrator can still log in.", 1},
      {"central user refused", true, "ann", "ann-pw-x7", false, 401, "Wrong user name or password.", 1},
      {"no local password", false, "admin", "central-pw-x7", true, 303, "/status", 1},
      {"no local password, central down", false, "admin", "central-pw-x7", down, 503,
       "The central server cannot be reached. Try again later.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    site_.edge_config = [&c] {
      emodels::EdgeConfig edge;
      edge.Server.Username = "admin";
      edge.Server.Password = c.local ? hash : "";
      return edge;
    };
    answer_ = c.central;
    throttle_seconds_ += 7200;  // each case with no failures behind it
    const size_t before = LoginCalls();
    const auto [res, ms] = Timed([&] { return PostLogin(c.user, c.password); });
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(LoginCalls() - before, c.calls);
    EXPECT_THAT(res->body, Not(HasSubstr(c.password)));
    if (c.status != 303) {
      EXPECT_THAT(res->body, HasSubstr(c.message));
      continue;
    }
    EXPECT_EQ(res->get_header_value("Location"), c.message);
    EXPECT_EQ(sessions_.Get(WithCookie(SessionCookie(res))).auth, (elib::Auth{"admin", true, true}));
    if (c.local) std::cout << fmt::format("local administrator login (page and post): {:.1f} ms\n", ms);
  }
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

  const std::string cookie = LoggedIn().cookie;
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
  auto res = Get("/status", LoggedIn().cookie);
  ASSERT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("No port forwards configured yet."), std::string::npos);
  EXPECT_NE(res->body.find("edge-5.mesh.test"), std::string::npos);
}

TEST(RenderTemplate, AMissingPageIsAnInternalServerError) {
  BuildTemplatesHTML();
  Site site;
  httpd::Response res;
  renderTemplate(httpd::Request{}, res, site, "no-such-page.html", {});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Internal Server Error");
}

}  // namespace
}  // namespace kv::handlers
