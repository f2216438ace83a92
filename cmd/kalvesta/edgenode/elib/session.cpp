// The edge web site's sessions: the table of live sessions, their signed
// cookies, their form tokens and the login guard.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/config.h"
#include "elib/elib.h"
#include "logging/logging.h"
#include "util/util.h"

namespace kv::elib {
namespace {

using Clock = std::chrono::system_clock;

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string Base64Url(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

util::Result<std::string> FromBase64Url(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return util::Fail("not base64url");
  out.resize(length);
  return out;
}

std::array<unsigned char, crypto_auth_hmacsha256_BYTES> Mac(const SessionKey& key, std::string_view payload) {
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256(mac.data(), reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         key.data());
  return mac;
}

// 32 bytes of the secure random source in base64url: session ids and form
// tokens.
std::string RandomText() {
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return Base64Url({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

std::string_view CookieName(bool secure) { return secure ? kSecureSessionCookie : kSessionCookie; }

// The value of the request's first session cookie (the TLS one on a TLS
// request, the plain one otherwise), if any.
std::optional<std::string> SessionCookieValue(const httpd::Request& request) {
  const std::string_view name = CookieName(request.secure);
  for (auto [it, end] = request.headers.equal_range("Cookie"); it != end; ++it) {
    for (std::string_view pair : util::Split(it->second, ';')) {
      const std::string trimmed = util::TrimSpace(pair);
      const size_t eq = trimmed.find('=');
      if (eq != std::string::npos && trimmed.substr(0, eq) == name) return trimmed.substr(eq + 1);
    }
  }
  return std::nullopt;
}

bool LoggedIn(const std::optional<Auth>& auth) { return auth && auth->IsAuth; }

std::optional<SessionKey> ReadKeyFile(const std::string& path) {
  auto bytes = util::ReadFile(path);
  if (!bytes) return std::nullopt;
  if (bytes->size() != SessionKey().size()) {
    logging::Error("session key {} holds {} bytes, not {}: making a new one", path, bytes->size(), SessionKey().size());
    if (auto kept = util::KeepBrokenCopy(path, *bytes); !kept) logging::Error("session key: {}", kept.error().msg);
    return std::nullopt;
  }
  SessionKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace

SessionKey LoadSessionKey(const std::string& key_path) {
  SodiumReady();
  SessionKey key{};
  const std::string setting = config::SettingOr("KALVESTA_EDGE_SESSION_KEY", "");
  if (!setting.empty()) {
    crypto_hash_sha256(key.data(), reinterpret_cast<const unsigned char*>(setting.data()), setting.size());
    return key;
  }
  if (auto stored = ReadKeyFile(key_path)) return *stored;
  randombytes_buf(key.data(), key.size());
  const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  if (auto saved = util::WriteFileAtomic(key_path, bytes, 0600); !saved)
    logging::Error("session key not stored: {}", saved.error().msg);
  return key;
}

Sessions::Sessions(SessionKey key, SessionClock clock, std::size_t max_sessions)
    : key_(key), clock_(std::move(clock)), max_sessions_(std::max<std::size_t>(max_sessions, 1)) {
  SodiumReady();
}

std::string Sessions::CookieValue(const Session& session) const {
  const auto mac = Mac(key_, session.id);
  return session.id + "." + Base64Url({reinterpret_cast<const char*>(mac.data()), mac.size()});
}

std::string Sessions::SetCookieLine(const Session& session) const {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict{}", CookieName(session.secure),
                     CookieValue(session), kSessionLongestLifeSeconds, session.secure ? "; Secure" : "");
}

util::Result<std::string> Sessions::CookieId(std::string_view value) const {
  const size_t dot = value.find('.');
  if (dot == std::string_view::npos) return util::Fail("session cookie: no signature");
  const std::string_view id = value.substr(0, dot);
  auto mac = FromBase64Url(value.substr(dot + 1));
  if (!mac || mac->size() != crypto_auth_hmacsha256_BYTES ||
      crypto_auth_hmacsha256_verify(reinterpret_cast<const unsigned char*>(mac->data()),
                                    reinterpret_cast<const unsigned char*>(id.data()), id.size(), key_.data()) != 0)
    return util::Fail("session cookie: the signature does not match");
  return std::string(id);
}

bool Sessions::Live(const Record& record, Clock::time_point now) const {
  return now < record.used + std::chrono::seconds(kSessionLifetimeSeconds) &&
         now < record.started + std::chrono::seconds(kSessionLongestLifeSeconds);
}

void Sessions::MakeRoom(Clock::time_point now) {
  if (table_.size() < max_sessions_) return;
  std::erase_if(table_, [&](const auto& entry) { return !Live(entry.second, now); });
  if (table_.size() < max_sessions_) return;
  // The longest idle goes, a session without a login before any with one,
  // so that visitors of the login page cannot push the logged-in out.
  auto victim = table_.end();
  const auto earlier = [&](auto it) {
    if (victim == table_.end()) return true;
    const bool in = LoggedIn(it->second.session.auth), victim_in = LoggedIn(victim->second.session.auth);
    if (in != victim_in) return !in;
    return it->second.used < victim->second.used;
  };
  for (auto it = table_.begin(); it != table_.end(); ++it)
    if (earlier(it)) victim = it;
  table_.erase(victim);
}

Session Sessions::Insert(Session session, Clock::time_point now) {
  MakeRoom(now);
  session.id = RandomText();
  session.csrf = RandomText();
  table_[session.id] = Record{session, now, now};
  return session;
}

Sessions::Record* Sessions::Find(const httpd::Request& request, Clock::time_point now) {
  const std::optional<std::string> value = SessionCookieValue(request);
  if (!value) return nullptr;
  auto id = CookieId(*value);
  if (!id) {
    logging::Debug("{}", id.error().msg);
    return nullptr;
  }
  const auto it = table_.find(*id);
  if (it == table_.end()) {
    logging::Debug("session cookie: no such session (ended, or the agent restarted)");
    return nullptr;
  }
  if (!Live(it->second, now)) {
    logging::Debug("session cookie: the session has expired");
    table_.erase(it);
    return nullptr;
  }
  // A session begun over TLS serves TLS requests only, and the other way round.
  if (it->second.session.secure != request.secure) {
    logging::Debug("session cookie: a session of the {} site", it->second.session.secure ? "TLS" : "plain");
    return nullptr;
  }
  it->second.used = now;
  return &it->second;
}

Session Sessions::Start(Session session) {
  std::lock_guard lock(mu_);
  return Insert(std::move(session), clock_());
}

Session Sessions::Get(const httpd::Request& request) {
  std::lock_guard lock(mu_);
  const Record* record = Find(request, clock_());
  Session session = record != nullptr ? record->session : Session{};
  session.secure = request.secure;
  return session;
}

Auth Sessions::GetAuth(const httpd::Request& request) { return Get(request).auth.value_or(Auth{}); }

void Sessions::Save(const Session& session, httpd::Response& response) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = clock_();
  auto it = table_.find(session.id);
  if (it != table_.end() && Live(it->second, now)) {
    Record& stored = it->second;
    const bool becomes_login =
        LoggedIn(session.auth) && stored.session.auth.value_or(Auth{}) != session.auth.value_or(Auth{});
    if (!becomes_login) {
      stored.session.auth = session.auth;
      stored.session.ReturnURI = session.ReturnURI;
      stored.used = now;
      return;
    }
  }
  if (it != table_.end()) table_.erase(it);
  const Session fresh = Insert(Session{.auth = session.auth, .ReturnURI = session.ReturnURI, .secure = session.secure}, now);
  response.SetHeader("Set-Cookie", SetCookieLine(fresh));
}

void Sessions::End(const httpd::Request& request, httpd::Response& response) {
  {
    std::lock_guard lock(mu_);
    if (const std::optional<std::string> value = SessionCookieValue(request)) {
      if (auto id = CookieId(*value)) table_.erase(*id);
    }
  }
  response.SetHeader("Set-Cookie", fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict{}",
                                               CookieName(request.secure), request.secure ? "; Secure" : ""));
}

std::string Sessions::FormToken(const httpd::Request& request, httpd::Response& response) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = clock_();
  if (const Record* record = Find(request, now)) return record->session.csrf;
  const Session fresh = Insert(Session{.secure = request.secure}, now);
  response.SetHeader("Set-Cookie", SetCookieLine(fresh));
  return fresh.csrf;
}

bool Sessions::HasFormToken(const httpd::Request& request, std::string_view token) {
  std::lock_guard lock(mu_);
  const Record* record = Find(request, clock_());
  if (record == nullptr || token.empty()) return false;
  const std::string& want = record->session.csrf;
  return token.size() == want.size() && sodium_memcmp(token.data(), want.data(), want.size()) == 0;
}

httpd::Handler Sessions::Protect(httpd::Handler handler) {
  return [this, handler = std::move(handler)](const httpd::Request& request, httpd::Response& response) {
    Session session = Get(request);
    if (LoggedIn(session.auth)) {
      handler(request, response);
      return;
    }
    session.ReturnURI = request.target;
    Save(session, response);
    response.Redirect("/login", 303);
  };
}

std::size_t Sessions::Count() {
  std::lock_guard lock(mu_);
  const Clock::time_point now = clock_();
  return static_cast<std::size_t>(std::ranges::count_if(table_, [&](const auto& entry) { return Live(entry.second, now); }));
}

Sessions& GetSessions() {
  static Sessions sessions(LoadSessionKey());
  return sessions;
}

Session GetSession(const httpd::Request& request) { return GetSessions().Get(request); }
Auth GetAuth(const httpd::Request& request) { return GetSessions().GetAuth(request); }
httpd::Handler Protect(httpd::Handler handler) { return GetSessions().Protect(std::move(handler)); }

}  // namespace kv::elib
