// The web site's session cookie: what a forged, altered or expired cookie
// comes to, the guard, and where the signing key comes from.
#include <gtest/gtest.h>

#include <sodium.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>

#include <httplib.h>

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

httplib::Request WithCookie(const std::string& value) {
  httplib::Request req;
  req.headers.emplace("Cookie", "theme=dark; user-session=" + value + "; other=1");
  return req;
}

TEST(Sessions, CookieRoundTripsAuthAndReturnURI) {
  Sessions sessions(KeyOf(1));
  const Session in{Auth{"admin", true, true}, "/network?tab=2"};
  auto out = sessions.Decode(sessions.Encode(in));
  ASSERT_TRUE(out) << out.error().msg;
  EXPECT_EQ(out->auth, in.auth);
  EXPECT_EQ(out->ReturnURI, in.ReturnURI);
  // Read from the Cookie header among other cookies.
  EXPECT_EQ(sessions.GetAuth(WithCookie(sessions.Encode(in))), *in.auth);
  // No Auth stays no Auth.
  auto empty = sessions.Decode(sessions.Encode(Session{}));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->auth.has_value());
}

TEST(Sessions, ForgedAlteredAndBrokenCookiesGiveAnEmptySession) {
  Sessions sessions(KeyOf(1));
  const std::string good = sessions.Encode(Session{Auth{"admin", true, true}, ""});
  const size_t dot = good.find('.');
  std::string altered_payload = good;
  altered_payload[dot / 2] = altered_payload[dot / 2] == 'A' ? 'B' : 'A';
  std::string altered_mac = good;
  altered_mac.back() = altered_mac.back() == 'A' ? 'B' : 'A';
  // A payload claiming a login, signed by nobody.
  const std::string unsigned_claim = good.substr(0, dot + 1);
  const std::string other_key = Sessions(KeyOf(2)).Encode(Session{Auth{"admin", true, true}, ""});

  const struct {
    const char* what;
    std::string cookie;
  } cases[] = {
      {"payload altered", altered_payload},
      {"signature altered", altered_mac},
      {"signature missing", unsigned_claim},
      {"no dot", good.substr(0, dot)},
      {"signed with another key", other_key},
      {"not base64", "!!!." + good.substr(dot + 1)},
      {"empty", ""},
      {"two signatures", good + "." + good.substr(dot + 1)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(sessions.Decode(c.cookie)) << c.what;
    const Session got = sessions.Get(WithCookie(c.cookie));
    EXPECT_FALSE(got.auth.has_value()) << c.what;
    EXPECT_EQ(got.ReturnURI, "") << c.what;
  }
}

TEST(Sessions, ExpireAfterTheirLifetime) {
  TestClock clock;
  Sessions sessions(KeyOf(1), clock.Fn());
  const std::string cookie = sessions.Encode(Session{Auth{"admin", true, true}, ""});
  clock.offset_sec = kSessionLifetimeSeconds - 5;
  EXPECT_TRUE(sessions.Decode(cookie));
  clock.offset_sec = kSessionLifetimeSeconds + 1;
  auto expired = sessions.Decode(cookie);
  ASSERT_FALSE(expired);
  EXPECT_NE(expired.error().msg.find("expired"), std::string::npos);
}

// The Set-Cookie line of a response.
std::string SetCookie(const httplib::Response& res) { return res.get_header_value("Set-Cookie"); }

TEST(Sessions, GuardRenewsLoggedInRequestsAndSendsOthersToLogin) {
  TestClock clock;
  Sessions sessions(KeyOf(1), clock.Fn());
  int handled = 0;
  auto guarded = sessions.Protect([&](const httplib::Request&, httplib::Response& res) {
    ++handled;
    res.set_content("page", "text/plain");
  });

  httplib::Request anonymous;
  anonymous.target = "/network?tab=1";
  httplib::Response res;
  guarded(anonymous, res);
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.get_header_value("Location"), "/login");
  EXPECT_EQ(res.body, "");
  const std::string cookie = SetCookie(res);
  EXPECT_NE(cookie.find("; Path=/; Max-Age=600; HttpOnly"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(cookie.find("SameSite"), std::string::npos);
  const std::string value = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
  EXPECT_EQ(sessions.Decode(value)->ReturnURI, "/network?tab=1");

  // Logged in: the page runs and the cookie comes back good for 600 s more.
  const std::string login = sessions.Encode(Session{Auth{"admin", true, true}, ""});
  clock.offset_sec = 500;
  httplib::Response renewed;
  guarded(WithCookie(login), renewed);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(renewed.body, "page");
  const std::string fresh = SetCookie(renewed).substr(SetCookie(renewed).find('=') + 1);
  clock.offset_sec = 1000;  // past the first cookie's end, within the renewed one's
  EXPECT_FALSE(sessions.Decode(login));
  EXPECT_TRUE(sessions.Decode(fresh.substr(0, fresh.find(';'))));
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
