// The web site's sessions: the table on the server and its bounds, the
// signed id in the cookie and what a forged, altered, unknown or expired
// cookie comes to, logins that move to a new id, logout, form tokens, the
// cookie's attributes, the guard, and where the signing key comes from.
#include <gtest/gtest.h>

#include <sodium.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "elib/elib.h"
#include "support/temp_dir.h"
#include "util/util.h"

namespace kv::elib {
namespace {

using namespace std::chrono_literals;

SessionKey KeyOf(unsigned char fill) {
  SessionKey key;
  key.fill(fill);
  return key;
}

// A clock the test moves by hand.
struct TestClock {
  std::atomic<int64_t> offset_sec = 0;
  SessionClock Fn() {
    return [this] { return std::chrono::system_clock::now() + std::chrono::seconds(offset_sec.load()); };
  }
};

httpd::Request WithCookie(const std::string& value, bool secure = false) {
  httpd::Request req;
  req.secure = secure;
  req.headers.emplace("Cookie", std::string("theme=dark; ") + std::string(secure ? kSecureSessionCookie : kSessionCookie) +
                                    "=" + value + "; other=1");
  return req;
}

// The Set-Cookie line of a response, and the cookie value in it.
std::string SetCookie(const httpd::Response& res) { return res.Header("Set-Cookie"); }
std::string CookieIn(const httpd::Response& res) {
  const std::string line = SetCookie(res);
  const size_t eq = line.find('=');
  return eq == std::string::npos ? "" : line.substr(eq + 1, line.find(';') - eq - 1);
}

// What the site's key signs: the id, by HMAC-SHA256, both in base64url.
std::string Signed(const SessionKey& key, const std::string& id) {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(id.data()), id.size(), key.data());
  char text[sodium_base64_ENCODED_LEN(sizeof mac, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, mac, sizeof mac, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return id + "." + text;
}

const Auth kAdmin{"admin", true, true};

TEST(Sessions, TheCookieCarriesOnlyASignedRandomIdAndTheSessionStaysOnTheServer) {
  Sessions sessions(KeyOf(1));
  const Session started = sessions.Start(Session{kAdmin, "/network?tab=2"});
  const std::string cookie = sessions.CookieValue(started);
  // 32 random bytes in base64url, ".", the 32-byte signature.
  EXPECT_EQ(started.id.size(), 43u);
  EXPECT_EQ(cookie, Signed(KeyOf(1), started.id));
  EXPECT_EQ(cookie.find("admin"), std::string::npos);
  EXPECT_EQ(started.csrf.size(), 43u);
  EXPECT_NE(started.csrf, started.id);

  const Session got = sessions.Get(WithCookie(cookie));
  EXPECT_EQ(got.id, started.id);
  EXPECT_EQ(got.auth, kAdmin);
  EXPECT_EQ(got.ReturnURI, "/network?tab=2");
  EXPECT_EQ(got.csrf, started.csrf);
  EXPECT_EQ(sessions.GetAuth(WithCookie(cookie)), kAdmin);

  // Every session has an id and a token of its own.
  const Session other = sessions.Start(Session{kAdmin, ""});
  EXPECT_NE(other.id, started.id);
  EXPECT_NE(other.csrf, started.csrf);
  EXPECT_EQ(sessions.Count(), 2u);
}

TEST(Sessions, ForgedAlteredUnknownAndBrokenCookiesGiveAnEmptySession) {
  Sessions sessions(KeyOf(1));
  const Session live = sessions.Start(Session{kAdmin, "/x"});
  const std::string good = sessions.CookieValue(live);
  const size_t dot = good.find('.');
  std::string altered_id = good;
  altered_id[5] = altered_id[5] == 'A' ? 'B' : 'A';
  std::string altered_mac = good;
  altered_mac[dot + 5] = altered_mac[dot + 5] == 'A' ? 'B' : 'A';
  const struct {
    const char* what;
    std::string cookie;
  } cases[] = {
      {"id altered", altered_id},
      {"signature altered", altered_mac},
      {"signature missing", good.substr(0, dot + 1)},
      {"no dot", good.substr(0, dot)},
      {"the live id signed with another key", Signed(KeyOf(2), live.id)},
      // Signed as the site signs, but no session of the table: a cookie of
      // before a restart or a logout, or one made with a stolen key.
      {"an id the table does not hold", Signed(KeyOf(1), std::string(43, 'A'))},
      {"not base64", "!!!." + good.substr(dot + 1)},
      {"empty", ""},
      {"two signatures", good + "." + good.substr(dot + 1)},
  };
  for (const auto& c : cases) {
    const Session got = sessions.Get(WithCookie(c.cookie));
    EXPECT_EQ(got.id, "") << c.what;
    EXPECT_FALSE(got.auth.has_value()) << c.what;
    EXPECT_EQ(got.ReturnURI, "") << c.what;
    EXPECT_FALSE(sessions.HasFormToken(WithCookie(c.cookie), live.csrf)) << c.what;
  }
  EXPECT_EQ(sessions.Get(WithCookie(good)).auth, kAdmin) << "the good cookie still opens its session";
}

TEST(Sessions, IdleSessionsEndAfterTheirLifetimeAndEachUseRestartsIt) {
  TestClock clock;
  Sessions sessions(KeyOf(1), clock.Fn());
  const std::string used = sessions.CookieValue(sessions.Start(Session{kAdmin, ""}));
  const std::string idle = sessions.CookieValue(sessions.Start(Session{kAdmin, ""}));
  clock.offset_sec = kSessionLifetimeSeconds - 100;
  EXPECT_EQ(sessions.GetAuth(WithCookie(used)), kAdmin);
  clock.offset_sec = kSessionLifetimeSeconds + 1;
  EXPECT_EQ(sessions.GetAuth(WithCookie(used)), kAdmin) << "used 101 s ago";
  EXPECT_EQ(sessions.GetAuth(WithCookie(idle)), Auth{}) << "idle for longer than its lifetime";
  EXPECT_EQ(sessions.Count(), 1u);
}

TEST(Sessions, NoSessionOutlivesItsLongestLifeHoweverOftenItIsUsed) {
  TestClock clock;
  Sessions sessions(KeyOf(1), clock.Fn());
  const std::string cookie = sessions.CookieValue(sessions.Start(Session{kAdmin, ""}));
  for (int t = 0; t < kSessionLongestLifeSeconds; t += kSessionLifetimeSeconds / 2) {
    clock.offset_sec = t;
    ASSERT_EQ(sessions.GetAuth(WithCookie(cookie)), kAdmin) << t << " s after its start";
  }
  clock.offset_sec = kSessionLongestLifeSeconds;
  EXPECT_EQ(sessions.GetAuth(WithCookie(cookie)), Auth{});
  EXPECT_EQ(sessions.Count(), 0u);
}

TEST(Sessions, EndRemovesTheSessionSoItsCookieOpensNothing) {
  Sessions sessions(KeyOf(1));
  const Session live = sessions.Start(Session{kAdmin, ""});
  const std::string cookie = sessions.CookieValue(live);
  httpd::Response res;
  sessions.End(WithCookie(cookie), res);
  EXPECT_EQ(SetCookie(res), "user-session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(sessions.Get(WithCookie(cookie)).id, "");
  EXPECT_FALSE(sessions.HasFormToken(WithCookie(cookie), live.csrf));
  EXPECT_EQ(sessions.Count(), 0u);
  // Over TLS the TLS cookie is dropped.
  httpd::Response tls;
  sessions.End(WithCookie("x", true), tls);
  EXPECT_EQ(SetCookie(tls), "__Host-user-session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict; Secure");
}

TEST(Sessions, ALoginMovesTheSessionToANewIdAndTokenOtherSavesKeepIt) {
  Sessions sessions(KeyOf(1));
  // A visitor's session, as the login page makes it.
  httpd::Response page;
  const std::string token = sessions.FormToken(httpd::Request{}, page);
  const std::string before = CookieIn(page);
  ASSERT_NE(before, "");

  // A change that is no login keeps the id and sends no cookie.
  Session visitor = sessions.Get(WithCookie(before));
  visitor.ReturnURI = "/tools";
  httpd::Response kept;
  sessions.Save(visitor, kept);
  EXPECT_EQ(SetCookie(kept), "");
  EXPECT_EQ(sessions.Get(WithCookie(before)).ReturnURI, "/tools");

  Session login = sessions.Get(WithCookie(before));
  login.auth = kAdmin;
  login.ReturnURI.clear();
  httpd::Response logged_in;
  sessions.Save(login, logged_in);
  const std::string after = CookieIn(logged_in);
  ASSERT_NE(after, "");
  EXPECT_NE(after, before);
  EXPECT_EQ(sessions.Get(WithCookie(before)).id, "") << "the cookie of before the login opens nothing";
  const Session now = sessions.Get(WithCookie(after));
  EXPECT_EQ(now.auth, kAdmin);
  EXPECT_NE(now.csrf, token);
  EXPECT_EQ(sessions.Count(), 1u);

  // Saved again unchanged: the same session, no cookie.
  httpd::Response again;
  sessions.Save(now, again);
  EXPECT_EQ(SetCookie(again), "");
  // A session that has ended meanwhile is started afresh.
  httpd::Response ended;
  sessions.End(WithCookie(after), ended);
  httpd::Response fresh;
  sessions.Save(now, fresh);
  EXPECT_NE(CookieIn(fresh), "");
  EXPECT_NE(CookieIn(fresh), after);
  EXPECT_EQ(sessions.GetAuth(WithCookie(CookieIn(fresh))), kAdmin);
}

TEST(Sessions, FormTokensBelongToOneLiveSession) {
  Sessions sessions(KeyOf(1));
  httpd::Response first;
  const std::string token = sessions.FormToken(httpd::Request{}, first);
  const std::string cookie = CookieIn(first);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(sessions.HasFormToken(WithCookie(cookie), token));
  // The same session gives the same token (two tabs, two forms), without a new cookie.
  httpd::Response second;
  EXPECT_EQ(sessions.FormToken(WithCookie(cookie), second), token);
  EXPECT_EQ(SetCookie(second), "");

  const Session other = sessions.Start(Session{kAdmin, ""});
  const struct {
    const char* what;
    std::string cookie, token;
  } refused[] = {
      {"no token", cookie, ""},
      {"a wrong token", cookie, std::string(43, 'A')},
      {"a token one character short", cookie, token.substr(1)},
      {"another session's token", cookie, other.csrf},
      {"the token without its cookie", "", token},
  };
  for (const auto& c : refused) EXPECT_FALSE(sessions.HasFormToken(WithCookie(c.cookie), c.token)) << c.what;
}

TEST(Sessions, CookiesAreHttpOnlyStrictAndSecureOverTls) {
  Sessions sessions(KeyOf(1));
  httpd::Response plain;
  sessions.FormToken(httpd::Request{}, plain);
  EXPECT_THAT(SetCookie(plain), ::testing::MatchesRegex(
                                    "user-session=[A-Za-z0-9_-]{43}\\.[A-Za-z0-9_-]{43}; Path=/; Max-Age=43200; "
                                    "HttpOnly; SameSite=Strict"));
  httpd::Request tls_request;
  tls_request.secure = true;
  httpd::Response tls;
  sessions.FormToken(tls_request, tls);
  EXPECT_THAT(SetCookie(tls), ::testing::MatchesRegex("__Host-user-session=[^;]+; Path=/; Max-Age=43200; "
                                                      "HttpOnly; SameSite=Strict; Secure"));
  // Each site reads its own cookie only: the plain site's cookie never opens
  // a session over TLS, nor the other way round.
  const std::string plain_cookie = CookieIn(plain), tls_cookie = CookieIn(tls);
  EXPECT_NE(sessions.Get(WithCookie(plain_cookie)).id, "");
  EXPECT_NE(sessions.Get(WithCookie(tls_cookie, true)).id, "");
  EXPECT_EQ(sessions.Get(WithCookie(plain_cookie, true)).id, "");
  httpd::Request plain_with_tls_cookie;
  plain_with_tls_cookie.headers.emplace("Cookie", "__Host-user-session=" + tls_cookie);
  EXPECT_EQ(sessions.Get(plain_with_tls_cookie).id, "");
}

TEST(Sessions, TheTableIsBoundedAndVisitorsCannotPushALoginOut) {
  TestClock clock;
  Sessions sessions(KeyOf(1), clock.Fn(), 5);
  const std::string admin = sessions.CookieValue(sessions.Start(Session{kAdmin, ""}));
  std::vector<std::string> visitors;
  for (int i = 0; i < 20; ++i) {
    clock.offset_sec = i + 1;
    httpd::Response res;
    sessions.FormToken(httpd::Request{}, res);
    visitors.push_back(CookieIn(res));
  }
  EXPECT_EQ(sessions.Count(), 5u);
  EXPECT_EQ(sessions.GetAuth(WithCookie(admin)), kAdmin) << "idle the longest, but logged in";
  EXPECT_NE(sessions.Get(WithCookie(visitors.back())).id, "");
  EXPECT_EQ(sessions.Get(WithCookie(visitors.front())).id, "") << "the visitor idle the longest went";

  // When every session is a login, the one idle the longest goes.
  Sessions full(KeyOf(1), clock.Fn(), 3);
  std::vector<std::string> logins;
  for (int i = 0; i < 3; ++i) {
    clock.offset_sec = 100 + i;
    logins.push_back(full.CookieValue(full.Start(Session{kAdmin, ""})));
  }
  clock.offset_sec = 110;
  full.Get(WithCookie(logins[0]));  // used again: now logins[1] is idle the longest
  full.Start(Session{kAdmin, ""});
  EXPECT_EQ(full.Count(), 3u);
  EXPECT_NE(full.Get(WithCookie(logins[0])).id, "");
  EXPECT_EQ(full.Get(WithCookie(logins[1])).id, "");
  EXPECT_NE(full.Get(WithCookie(logins[2])).id, "");
}

TEST(Sessions, TheGuardSendsVisitorsToLoginAndLetsLoginsThroughWithoutANewCookie) {
  TestClock clock;
  Sessions sessions(KeyOf(1), clock.Fn());
  int handled = 0;
  auto guarded = sessions.Protect([&](const httpd::Request&, httpd::Response& res) {
    ++handled;
    res.SetContent("page", "text/plain");
  });

  httpd::Request anonymous;
  anonymous.target = "/network?tab=1";
  httpd::Response res;
  guarded(anonymous, res);
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.Header("Location"), "/login");
  EXPECT_EQ(res.body, "");
  EXPECT_THAT(SetCookie(res), ::testing::EndsWith("; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict"));
  EXPECT_EQ(sessions.Get(WithCookie(CookieIn(res))).ReturnURI, "/network?tab=1");

  const std::string login = sessions.CookieValue(sessions.Start(Session{kAdmin, ""}));
  clock.offset_sec = 500;
  httpd::Response page;
  guarded(WithCookie(login), page);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(page.body, "page");
  EXPECT_EQ(SetCookie(page), "") << "the session lives on the server: no cookie to renew";
  clock.offset_sec = 1000;  // 1000 s after the login, 500 s after its last use
  httpd::Response later;
  guarded(WithCookie(login), later);
  EXPECT_EQ(handled, 2);
}

TEST(Sessions, ManyThreadsShareTheTable) {
  Sessions sessions(KeyOf(1));
  std::vector<std::jthread> threads;
  std::atomic<int> good = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        httpd::Response res;
        const std::string token = sessions.FormToken(httpd::Request{}, res);
        const httpd::Request req = WithCookie(CookieIn(res));
        Session session = sessions.Get(req);
        session.auth = kAdmin;
        httpd::Response login;
        sessions.Save(session, login);
        if (sessions.HasFormToken(WithCookie(CookieIn(login)), sessions.Get(WithCookie(CookieIn(login))).csrf) &&
            !sessions.HasFormToken(req, token))
          ++good;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(good.load(), 8 * 200);
  EXPECT_EQ(sessions.Count(), 1000u) << "bounded at kMaxSessions";
}

class SessionKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("KALVESTA_EDGE_SESSION_KEY"); }
  void TearDown() override { ::unsetenv("KALVESTA_EDGE_SESSION_KEY"); }
  kv::testing::TempDir dir_;
};

TEST_F(SessionKeyTest, MadeOnceKeptPrivateAndReused) {
  const std::string path = dir_.File("edge-session.key");
  const SessionKey first = LoadSessionKey(path);
  EXPECT_EQ(kv::testing::Mode(path), 0600u);
  EXPECT_EQ(util::ReadFile(path)->size(), 32u);
  EXPECT_EQ(LoadSessionKey(path), first);
  EXPECT_NE(first, SessionKey{});
}

TEST_F(SessionKeyTest, AKeyFileOfTheWrongSizeIsReplaced) {
  const std::string path = dir_.File("edge-session.key");
  kv::testing::WriteText(path, "short");
  const SessionKey key = LoadSessionKey(path);
  const std::string stored = util::ReadFile(path).value();
  ASSERT_EQ(stored.size(), 32u);
  EXPECT_EQ(std::string(key.begin(), key.end()), stored);
}

TEST_F(SessionKeyTest, TheInstallationSettingWinsAndIsHashed) {
  const std::string path = dir_.File("edge-session.key");
  ::setenv("KALVESTA_EDGE_SESSION_KEY", "correct horse battery staple", 1);
  SessionKey expected;
  const std::string_view text = "correct horse battery staple";
  crypto_hash_sha256(expected.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EXPECT_EQ(LoadSessionKey(path), expected);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SessionKeyTest, AnUnwritableKeyPathStillGivesAKey) {
  const std::string path = dir_.File("missing-folder/edge-session.key");
  EXPECT_NE(LoadSessionKey(path), SessionKey{});
}

}  // namespace
}  // namespace kv::elib
