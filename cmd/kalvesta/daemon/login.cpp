// The login at the central server, run inside the agent because only the
// agent writes the configuration.
#include <fmt/format.h>

#include <mutex>

#include "daemon/daemon.h"
#include "logging/logging.h"

namespace kv::daemon {
namespace {

constexpr std::chrono::seconds kLoginLimit{5};

auto Logged(logging::Level level, std::string text) {
  logging::Log(level, text);
  return util::Fail(std::move(text));
}

// A text key of the server's answer; a missing one or another type is a fault.
util::Result<std::string> AnswerText(const common::ValueMap& answer, const std::string& key) {
  if (const auto* text = common::Find<std::string>(answer, key)) return *text;
  return util::Fail(fmt::format("login: the server's answer has no text \"{}\"", key));
}

util::Result<common::ValueMap> AskServer(const std::string& server, const common::ValueMap& args) {
  const std::string body = ValueMapToJSON(args).dump();
  auto answer = netwk::HTTPPost(server + "/api/client/login", body, {std::string(kContentType)}, kLoginLimit);
  if (!answer) return Logged(logging::Level::Error, fmt::format("failed to contact server {}: {}", server, answer.error().msg));
  if (answer->status != 200)
    return Logged(logging::Level::Error, fmt::format("server {} returned status code {}", server, answer->status));
  auto map = JSONObjectToValueMap(answer->body);
  if (!map) logging::Debug("Failed to parse JSON response: {}", map.error().msg);
  return map;
}

}  // namespace

util::Status LoginCentral(models::ConfigManager& manager, const common::ValueMap& args, common::ValueMap& reply,
                          const LoginHooks& hooks) {
  auto username = common::Arg<std::string>(args, "Username");
  if (!username) return util::Fail("login: " + username.error().msg);
  logging::Debug("Logging in for {}", util::ToLower(*username));
  const bool auth_only = [&] {
    const bool* flag = common::Find<bool>(args, "AuthOnly");
    return flag && *flag;
  }();

  bool logged_in = false;
  {
    std::unique_lock lock(manager.StoreMutex());
    models::Config& cfg = *manager.GetConfigInstance();
    if (cfg.ConfigServer.empty())
      return Logged(logging::Level::Error, fmt::format("no config server defined '{}'", cfg.ConfigServer));
    auto answer = AskServer(cfg.ConfigServer, args);
    if (!answer) return std::unexpected(answer.error());
    auto error = AnswerText(*answer, "Error");
    if (!error) return std::unexpected(error.error());
    reply = *answer;

    if (auth_only) {
      reply["Authenticated"] = error->empty();
      return {};
    }
    if (!error->empty()) {
      // The refusal lives in memory only; the next load brings the file's values back.
      cfg.Username.clear();
      cfg.AuthToken.clear();
      cfg.Authenticated = false;
    } else {
      auto user = AnswerText(*answer, "Username");
      auto token = AnswerText(*answer, "AuthToken");
      if (!user) return std::unexpected(user.error());
      if (!token) return std::unexpected(token.error());
      cfg.Username = *user;
      cfg.AuthToken = *token;
      cfg.Authenticated = !token->empty();
      (void)manager.SaveWhileLocked();
    }
    reply["Username"] = cfg.Username;
    reply["AuthToken"] = cfg.AuthToken;
    reply["Authenticated"] = cfg.Authenticated;
    if (!error->empty()) return {};
    if (!cfg.Authenticated) return util::Fail("login failed");
    logging::Debug("User {} is authenticated", cfg.Username);
    logged_in = true;
  }
  if (logged_in && hooks.notify) hooks.notify();
  if (logged_in && hooks.after_login) hooks.after_login();
  return {};
}

}  // namespace kv::daemon
