// Reading and checking the fake central server's script.
#include "script.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace kv::fakes {
namespace {

using nlohmann::json;
using ScriptError = std::unexpected<std::string>;

constexpr std::array<std::pair<Mode, std::string_view>, 7> kModeNames{{
    {Mode::kNormal, "normal"},
    {Mode::kRefuse, "refuse"},
    {Mode::kHtml, "html"},
    {Mode::kStatus500, "status500"},
    {Mode::kBadTypes, "badtypes"},
    {Mode::kMissing, "missing"},
    {Mode::kStall, "stall"},
}};

// A fixed key pair's public half: a valid Curve25519 key nobody uses.
constexpr const char* kHubPublicKey = "gMlTuZGMBCK/SQ1gbOA7Vn/0bb0LTlw6Bh3Qqj4KO0w=";

// The text at key, the fallback when absent; any other type is an error.
std::expected<std::string, std::string> OptionalText(const json& obj, const char* key, std::string fallback,
                                                     std::string_view where) {
  if (!obj.contains(key)) return fallback;
  if (!obj[key].is_string()) return ScriptError(fmt::format("{}: \"{}\" must be a text", where, key));
  return obj[key].get<std::string>();
}

std::expected<std::string, std::string> RequiredText(const json& obj, const char* key, std::string_view where) {
  if (!obj.contains(key)) return ScriptError(fmt::format("{}: \"{}\" is missing", where, key));
  return OptionalText(obj, key, "", where);
}

std::expected<Mesh, std::string> ParseMesh(const json& value) {
  Mesh mesh;
  if (value.is_null()) return mesh;
  if (!value.is_object()) return ScriptError("mesh: must be an object");
  auto cidr = OptionalText(value, "network", mesh.cidr, "mesh");
  if (!cidr) return ScriptError(cidr.error());
  const auto slash = cidr->find('/');
  const auto address = ParseIPv4(std::string_view(*cidr).substr(0, slash));
  int prefix = -1;
  if (slash != std::string::npos) std::from_chars(cidr->data() + slash + 1, cidr->data() + cidr->size(), prefix);
  if (!address || prefix < 8 || prefix > 30) return ScriptError("mesh: \"network\" must be an IPv4 network a.b.c.d/8..30");
  mesh.cidr = *cidr;
  mesh.prefix = prefix;
  mesh.network = *address & (0xFFFFFFFFu << (32 - prefix));
  if (value.contains("first_host")) {
    if (!value["first_host"].is_number_unsigned()) return ScriptError("mesh: \"first_host\" must be a whole number");
    mesh.first_host = value["first_host"].get<uint32_t>();
  }
  auto dns = OptionalText(value, "dns", mesh.dns, "mesh");
  auto domain = OptionalText(value, "domain", mesh.domain, "mesh");
  if (!dns) return ScriptError(dns.error());
  if (!domain) return ScriptError(domain.error());
  mesh.dns = *dns;
  mesh.domain = *domain;
  return mesh;
}

std::expected<User, std::string> ParseUser(const json& value, std::string_view where) {
  if (!value.is_object()) return ScriptError(fmt::format("{}: must be an object", where));
  User user;
  for (auto [key, field] : {std::pair{"username", &user.username}, std::pair{"password", &user.password},
                            std::pair{"token", &user.token}}) {
    auto text = RequiredText(value, key, where);
    if (!text) return ScriptError(text.error());
    *field = *text;
  }
  if (value.contains("roles")) {
    const json& roles = value["roles"];
    if (!roles.is_array()) return ScriptError(fmt::format("{}: \"roles\" must be a list of texts", where));
    for (const json& role : roles) {
      if (!role.is_string()) return ScriptError(fmt::format("{}: \"roles\" must be a list of texts", where));
      user.roles.push_back(role.get<std::string>());
    }
  }
  return user;
}

std::expected<Account, std::string> ParseAccount(const json& value, std::string_view where) {
  if (!value.is_object()) return ScriptError(fmt::format("{}: must be an object", where));
  auto id = RequiredText(value, "id", where);
  if (!id) return ScriptError(id.error());
  auto plan = OptionalText(value, "plan", "Free", where);
  auto label = OptionalText(value, "dns_label", *id, where);
  if (!plan) return ScriptError(plan.error());
  if (!label) return ScriptError(label.error());
  Account account{*id, *plan, *label, {}};
  const json& users = value.contains("users") ? value["users"] : json::array();
  if (!users.is_array()) return ScriptError(fmt::format("{}: \"users\" must be a list", where));
  for (size_t i = 0; i < users.size(); ++i) {
    auto user = ParseUser(users[i], fmt::format("{}.users[{}]", where, i));
    if (!user) return ScriptError(user.error());
    account.users.push_back(std::move(*user));
  }
  return account;
}

std::expected<void, std::string> ParseAccounts(const json& value, Script& script) {
  if (value.is_null()) return {};
  if (!value.is_array()) return ScriptError("accounts: must be a list");
  for (size_t i = 0; i < value.size(); ++i) {
    auto account = ParseAccount(value[i], fmt::format("accounts[{}]", i));
    if (!account) return ScriptError(account.error());
    script.accounts.push_back(std::move(*account));
  }
  return {};
}

std::expected<void, std::string> ParseServersAndNodes(const json& source, Script& script) {
  if (!source.contains("servers")) {
    script.servers = DefaultServers(script.mesh);
  } else if (!source["servers"].is_array()) {
    return ScriptError("servers: must be a list");
  } else {
    script.servers = source["servers"];
  }
  if (source.contains("nodes")) {
    const json& nodes = source["nodes"];
    if (!nodes.is_object()) return ScriptError("nodes: must be an object of override objects");
    for (const auto& [key, override_value] : nodes.items()) {
      if (!override_value.is_object()) return ScriptError(fmt::format("nodes.{}: must be an object", key));
    }
    script.nodes = nodes;
  }
  return {};
}

std::expected<void, std::string> ParseAnswerShaping(const json& source, Script& script) {
  if (source.contains("mode")) {
    auto modes = ParseModes(source["mode"]);
    if (!modes) return ScriptError(modes.error());
    script.modes = *modes;
  }
  auto reason = OptionalText(source, "refuse_reason", script.refuse_reason, "script");
  if (!reason) return ScriptError(reason.error());
  script.refuse_reason = *reason;
  if (source.contains("stall_seconds")) {
    if (!source["stall_seconds"].is_number_unsigned()) return ScriptError("stall_seconds: must be a whole number");
    script.stall_seconds = source["stall_seconds"].get<int>();
  }
  if (source.contains("patch")) {
    const json& patch = source["patch"];
    if (!patch.is_object()) return ScriptError("patch: must be an object");
    for (auto [key, target] : {std::pair{"login", &script.login_patch}, std::pair{"config", &script.config_patch}}) {
      if (!patch.contains(key)) continue;
      if (!patch[key].is_object()) return ScriptError(fmt::format("patch.{}: must be an object", key));
      *target = patch[key];
    }
  }
  return {};
}

}  // namespace

std::optional<Mode> ParseMode(std::string_view name) {
  for (const auto& [mode, mode_name] : kModeNames) {
    if (mode_name == name) return mode;
  }
  return std::nullopt;
}

std::string_view ModeName(Mode mode) {
  for (const auto& [known, name] : kModeNames) {
    if (known == mode) return name;
  }
  return "normal";
}

std::expected<EndpointModes, std::string> ParseModes(const json& value) {
  const auto one = [](const json& name) -> std::expected<Mode, std::string> {
    const auto mode = name.is_string() ? ParseMode(name.get<std::string>()) : std::nullopt;
    if (!mode) return ScriptError("mode: unknown mode " + name.dump(-1, ' ', false, json::error_handler_t::replace));
    return *mode;
  };
  if (value.is_string()) {
    auto mode = one(value);
    if (!mode) return ScriptError(mode.error());
    return EndpointModes{*mode, *mode};
  }
  if (!value.is_object()) return ScriptError("mode: must be a mode name or {\"login\": ..., \"config\": ...}");
  EndpointModes modes;
  for (const auto& [key, name] : value.items()) {
    auto mode = one(name);
    if (!mode) return ScriptError(mode.error());
    if (key == "login") {
      modes.login = *mode;
    } else if (key == "config") {
      modes.config = *mode;
    } else {
      return ScriptError("mode: unknown endpoint \"" + key + "\"");
    }
  }
  return modes;
}

json ModesToJson(const EndpointModes& modes) {
  return {{"login", ModeName(modes.login)}, {"config", ModeName(modes.config)}};
}

uint32_t Mesh::LastHost() const { return (network | (0xFFFFFFFFu >> prefix)) - 1; }

std::expected<Script, std::string> ParseScript(const json& source) {
  if (!source.is_object()) return ScriptError("script: must be a JSON object");
  Script script;
  script.source = source;
  auto mesh = ParseMesh(source.contains("mesh") ? source["mesh"] : json());
  if (!mesh) return ScriptError(mesh.error());
  script.mesh = *mesh;
  if (auto done = ParseAccounts(source.contains("accounts") ? source["accounts"] : json(), script); !done) {
    return ScriptError(done.error());
  }
  if (auto done = ParseServersAndNodes(source, script); !done) return ScriptError(done.error());
  if (auto done = ParseAnswerShaping(source, script); !done) return ScriptError(done.error());
  return script;
}

json DefaultServers(const Mesh& mesh) {
  return json::array({{
      {"Name", "hub"},
      {"Description", "mesh hub"},
      {"NodeID", "hub-1"},
      {"PrivateDNS", "hub." + mesh.domain},
      {"MACs", ""},
      {"Endpoint", ""},
      {"SecureIP", FormatIPv4(mesh.LastHost())},
      {"PublicKey", kHubPublicKey},
      {"AllowedIPs", mesh.cidr},
      {"Keepalive", "25"},
  }});
}

std::string FormatIPv4(uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &parsed) != 1) return std::nullopt;
  return ntohl(parsed.s_addr);
}

}  // namespace kv::fakes
