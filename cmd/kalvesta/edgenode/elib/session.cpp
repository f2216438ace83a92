// The edge web site's signed session cookie and the login guard.
#include <sodium.h>

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "elib/elib.h"
#include "logging/logging.h"
#include "util/util.h"

namespace kv::elib {
namespace {

using nlohmann::json;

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

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The value of the request's first "user-session" cookie, if any.
std::optional<std::string> SessionCookieValue(const httplib::Request& request) {
  for (auto [it, end] = request.headers.equal_range("Cookie"); it != end; ++it) {
    for (std::string_view pair : util::Split(it->second, ';')) {
      const std::string trimmed = util::TrimSpace(pair);
      const size_t eq = trimmed.find('=');
      if (eq != std::string::npos && trimmed.substr(0, eq) == kSessionCookie) return trimmed.substr(eq + 1);
    }
  }
  return std::nullopt;
}

Session FromJSON(const json& payload) {
  Session session;
  if (payload.contains("Auth")) {
    const json& a = payload.at("Auth");
    session.auth = Auth{a.at("Username").get<std::string>(), a.at("IsAuth").get<bool>(), a.at("IsAdmin").get<bool>()};
  }
  session.ReturnURI = payload.at("ReturnURI").get<std::string>();
  return session;
}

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
    logging::Error("session key not stored, logins end when the agent restarts: {}", saved.error().msg);
  return key;
}

Sessions::Sessions(SessionKey key, SessionClock clock) : key_(key), clock_(std::move(clock)) { SodiumReady(); }

std::string Sessions::Encode(const Session& session) const {
  json payload = json::object();
  if (session.auth)
    payload["Auth"] = {{"Username", session.auth->Username},
                       {"IsAuth", session.auth->IsAuth},
                       {"IsAdmin", session.auth->IsAdmin}};
  payload["ReturnURI"] = session.ReturnURI;
  payload["Expires"] = UnixSeconds(clock_()) + session.max_age;
  const std::string body = Base64Url(payload.dump());
  const auto mac = Mac(key_, body);
  return body + "." + Base64Url({reinterpret_cast<const char*>(mac.data()), mac.size()});
}

util::Result<Session> Sessions::Decode(std::string_view cookie_value) const {
  const size_t dot = cookie_value.find('.');
  if (dot == std::string_view::npos) return util::Fail("session cookie: no signature");
  const std::string_view body = cookie_value.substr(0, dot);
  auto mac = FromBase64Url(cookie_value.substr(dot + 1));
  if (!mac || mac->size() != crypto_auth_hmacsha256_BYTES ||
      crypto_auth_hmacsha256_verify(reinterpret_cast<const unsigned char*>(mac->data()),
                                    reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                                    key_.data()) != 0)
    return util::Fail("session cookie: the signature does not match");
  auto text = FromBase64Url(body);
  if (!text) return util::Fail("session cookie: payload " + text.error().msg);
  try {
    const json payload = json::parse(*text);
    if (payload.at("Expires").get<int64_t>() <= UnixSeconds(clock_())) return util::Fail("session cookie: expired");
    return FromJSON(payload);
  } catch (const json::exception& e) {
    return util::Fail(fmt::format("session cookie: payload: {}", e.what()));
  }
}

Session Sessions::Get(const httplib::Request& request) const {
  const std::optional<std::string> value = SessionCookieValue(request);
  if (!value) return Session{};
  auto session = Decode(*value);
  if (!session) {
    logging::Error("{}", session.error().msg);
    return Session{};
  }
  return *session;
}

Auth Sessions::GetAuth(const httplib::Request& request) const { return Get(request).auth.value_or(Auth{}); }

void Sessions::Save(const Session& session, httplib::Response& response) const {
  // Deletion sends an empty value that the browser drops at once.
  const bool remove = session.max_age < 0;
  response.set_header("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly", kSessionCookie,
                                                remove ? std::string() : Encode(session), remove ? 0 : session.max_age));
}

httplib::Server::Handler Sessions::Protect(httplib::Server::Handler handler) const {
  return [this, handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
    Session session = Get(request);
    if (!session.auth) session.auth = Auth{};
    if (session.auth->IsAuth) {
      Save(session, response);
      handler(request, response);
      return;
    }
    session.ReturnURI = request.target;
    Save(session, response);
    response.set_redirect("/login", 303);
  };
}

Sessions& GetSessions() {
  static Sessions sessions(LoadSessionKey());
  return sessions;
}

Session GetSession(const httplib::Request& request) { return GetSessions().Get(request); }
Auth GetAuth(const httplib::Request& request) { return GetSessions().GetAuth(request); }
httplib::Server::Handler Protect(httplib::Server::Handler handler) { return GetSessions().Protect(std::move(handler)); }

}  // namespace kv::elib
