// Answers of the fake central server. Every answer is built under one lock
// from the script and the node registry; a stall waits outside the lock.
#include "central.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kv::fakes {
namespace {

using nlohmann::json;

constexpr size_t kRequestLogSize = 200;
constexpr const char* kPublicPort = "51820";
constexpr const char* kMaintenancePage =
    "<!DOCTYPE html>\n<html><head><title>Maintenance</title></head>"
    "<body><h1>Down for maintenance</h1><p>Please try again later.</p></body></html>\n";

HttpAnswer JsonAnswer(const json& body, int status = 200) { return {status, "application/json", Dump(body)}; }

HttpAnswer BadRequest(const std::string& why) { return JsonAnswer({{"Error", why}}, 400); }

// The text at key; missing keys and other types read as empty, so odd
// requests are answered instead of failing.
std::string TextField(const json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A DNS label: lower case letters, digits and "-".
std::string Label(const std::string& text) {
  std::string label;
  for (unsigned char c : text) label += std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '-';
  return label.empty() ? "node" : label;
}

// Keys of the patch replace those of the answer; a null removes the key.
void LayOver(json& answer, const json& patch) {
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null()) {
      answer.erase(key);
    } else {
      answer[key] = value;
    }
  }
}

json ValueOr(const json& object, const char* key, json fallback) {
  const auto it = object.find(key);
  return it != object.end() ? *it : fallback;
}

// "2024-08-13 08:19:05.5 +0000 UTC": UTC, fraction without trailing zeros.
std::string HubTimeText(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
  const std::time_t unix_seconds = seconds.count();
  std::tm utc{};
  ::gmtime_r(&unix_seconds, &utc);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &utc);
  std::string fraction;
  if (nanos > 0) {
    fraction = fmt::format(".{:09d}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
  }
  return fmt::format("{}{} +0000 UTC", date, fraction);
}

// A number in an override means "that many seconds ago"; anything else is
// sent as it stands.
json HandshakeValue(const json& value) {
  if (!value.is_number()) return value;
  const auto ago = std::chrono::duration<double>(value.get<double>());
  return HubTimeText(std::chrono::system_clock::now() -
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(ago));
}

json NodeToJson(const Node& node) {
  return {{"GUID", node.guid},         {"AccountID", node.account_id},   {"NodeID", node.node_id},
          {"SecureIP", node.secure_ip}, {"PrivateDNS", node.private_dns}, {"Nodename", node.nodename},
          {"Hostname", node.hostname},  {"PublicKey", node.public_key},   {"LocalIP", node.local_ip},
          {"LocalEndpoint", node.local_endpoint}, {"MACs", node.macs},   {"SourceIP", node.source_ip},
          {"Username", node.username},  {"Version", node.version},       {"Build", node.build},
          {"NodeType", node.node_type}, {"Platform", node.platform},     {"Contacts", node.contacts}};
}

}  // namespace

std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

Central::Central(Script script) : script_(std::move(script)) {}

// ---------------------------------------------------------------- endpoints

HttpAnswer Central::Login(const RequestInfo& request) {
  return Answer(Endpoint::kLogin, request, [&](const json& body) { return NormalLogin(body); });
}

HttpAnswer Central::Config(const std::string& guid, const RequestInfo& request) {
  return Answer(Endpoint::kConfig, request,
                [&](const json& body) { return NormalConfig(guid, body, request.remote_addr); });
}

HttpAnswer Central::Answer(Endpoint endpoint, const RequestInfo& request,
                           const std::function<HttpAnswer(const json&)>& normal) {
  Record(request);
  std::unique_lock lock(mutex_);
  Mode mode = endpoint == Endpoint::kLogin ? script_.modes.login : script_.modes.config;
  const std::string reason = script_.refuse_reason;
  const int stall_seconds = script_.stall_seconds;
  lock.unlock();
  if (mode == Mode::kStall) {
    Stall(stall_seconds);
    mode = Mode::kNormal;
  }
  if (mode != Mode::kNormal) return HostileAnswer(endpoint, mode, reason);
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return BadRequest("invalid request body");
  return normal(body);
}

HttpAnswer Central::HostileAnswer(Endpoint endpoint, Mode mode, const std::string& reason) const {
  const bool login = endpoint == Endpoint::kLogin;
  switch (mode) {
    case Mode::kRefuse:
      return JsonAnswer(login ? json{{"Error", reason}, {"Username", ""}, {"AuthToken", ""}} : json{{"Error", reason}});
    case Mode::kHtml:
      return {200, "text/html; charset=utf-8", kMaintenancePage};
    case Mode::kStatus500:
      return {500, "text/plain", "internal server error\n"};
    case Mode::kBadTypes:
      if (login) return JsonAnswer({{"Error", ""}, {"Username", 42}, {"AuthToken", true}});
      return JsonAnswer({{"Error", ""},
                         {"AccountID", 7},
                         {"NodeID", 42},
                         {"Wireguard.SecureIP", false},
                         {"Wireguard.Relay", json::array({"yes"})},
                         {"Wireguard.Servers", {{"Name", "hub"}}},
                         {"Wireguard.Peers", "none"}});
    case Mode::kMissing:
      return JsonAnswer({{"Error", ""}});
    case Mode::kNormal:
    case Mode::kStall:
      break;
  }
  return JsonAnswer({{"Error", "fake central: no hostile answer for this mode"}}, 500);
}

HttpAnswer Central::NormalLogin(const json& body) {
  const std::string username = TextField(body, "Username");
  const std::string password = TextField(body, "Password");
  std::lock_guard lock(mutex_);
  const Account* account = nullptr;
  const User* user = FindUser(username, &account);
  json answer;
  if (user == nullptr || user->password != password) {
    answer = {{"Error", "invalid username or password"}, {"Username", ""}, {"AuthToken", ""}};
  } else if (body.contains("Account") && TextField(body, "Account") != account->id) {
    answer = {{"Error", "user is not a member of this account"}, {"Username", ""}, {"AuthToken", ""}};
  } else if (body.contains("Role") && !user->roles.empty() &&
             std::ranges::find(user->roles, TextField(body, "Role")) == user->roles.end()) {
    answer = {{"Error", "role not allowed"}, {"Username", ""}, {"AuthToken", ""}};
  } else {
    answer = {{"Error", ""}, {"Username", user->username}, {"AuthToken", user->token}};
  }
  LayOver(answer, script_.login_patch);
  return JsonAnswer(answer);
}

HttpAnswer Central::NormalConfig(const std::string& guid, const json& body, const std::string& source_ip) {
  if (guid.empty()) return JsonAnswer({{"Error", "missing node identifier"}});
  const std::string token = TextField(body, "AuthToken");
  std::lock_guard lock(mutex_);
  const Account* account = token.empty() ? nullptr : AccountOfToken(token);
  if (account == nullptr) return JsonAnswer({{"Error", "invalid token"}});
  const Node& node = Register(guid, *account, body, source_ip);
  json answer = ConfigAnswer(node, *account, token);
  LayOver(answer, script_.config_patch);
  return JsonAnswer(answer);
}

// ---------------------------------------------------------------- registry

const User* Central::FindUser(const std::string& username, const Account** account) const {
  const std::string wanted = Lower(username);
  for (const Account& candidate : script_.accounts) {
    for (const User& user : candidate.users) {
      if (Lower(user.username) == wanted) {
        *account = &candidate;
        return &user;
      }
    }
  }
  return nullptr;
}

const Account* Central::AccountOfToken(const std::string& token) const {
  for (const Account& account : script_.accounts) {
    for (const User& user : account.users) {
      if (user.token == token) return &account;
    }
  }
  return nullptr;
}

Node& Central::Register(const std::string& guid, const Account& account, const json& body,
                        const std::string& source_ip) {
  Node& node = nodes_[guid];
  if (node.number == 0) {
    node.number = ++registered_;
    node.guid = guid;
    node.node_id = fmt::format("node-{}", node.number);
  }
  node.account_id = account.id;
  node.nodename = TextField(body, "Nodename");
  node.hostname = TextField(body, "Hostname");
  node.public_key = TextField(body, "PublicKey");
  node.local_ip = TextField(body, "LocalIP");
  node.local_endpoint = TextField(body, "LocalEndpoint");
  node.macs = TextField(body, "MACs");
  node.username = TextField(body, "Username");
  node.version = TextField(body, "Version");
  node.build = TextField(body, "Build");
  node.node_type = TextField(body, "NodeType");
  node.platform = TextField(body, "Platform");
  node.source_ip = source_ip;
  ++node.contacts;

  const json override_value = OverrideOf(node);
  const auto fixed_ip = override_value.find("SecureIP");
  node.secure_ip = fixed_ip != override_value.end() && fixed_ip->is_string()
                       ? fixed_ip->get<std::string>()
                       : FormatIPv4(script_.mesh.network + script_.mesh.first_host + node.number - 1);
  const std::string& name = !node.nodename.empty() ? node.nodename : !node.hostname.empty() ? node.hostname : node.node_id;
  node.private_dns = Label(name) + "." + Label(account.dns_label) + "." + script_.mesh.domain;
  return node;
}

json Central::OverrideOf(const Node& node) const {
  for (const std::string& key : {node.guid, node.nodename}) {
    if (key.empty()) continue;
    const auto it = script_.nodes.find(key);
    if (it != script_.nodes.end() && it->is_object()) return *it;
  }
  return json::object();
}

json Central::PeerEntry(const Node& node) const {
  const json override_value = OverrideOf(node);
  const std::string public_endpoint = node.source_ip + ":" + kPublicPort;
  json peer = {
      {"Name", !node.nodename.empty() ? node.nodename : node.hostname},
      {"Description", node.hostname},
      {"NodeID", node.node_id},
      {"PrivateDNS", node.private_dns},
      {"MACs", node.macs},
      {"GUID", node.guid},
      {"Relay", ValueOr(override_value, "Relay", false)},
      {"ACL", ""},
      {"SecureIP", node.secure_ip},
      {"LocalIP", node.local_ip},
      {"LocalEndpoint", node.local_endpoint},
      {"PublicEndpoint", public_endpoint},
      {"Endpoint", node.local_endpoint.empty() ? public_endpoint : node.local_endpoint},
      {"PublicKey", node.public_key},
      {"Keepalive", "25"},
      {"AllowedIPs", node.secure_ip + "/32"},
  };
  if (override_value.contains("LastHandshake")) peer["LastHandshake"] = HandshakeValue(override_value["LastHandshake"]);
  if (override_value.contains("peer") && override_value["peer"].is_object()) LayOver(peer, override_value["peer"]);
  return peer;
}

json Central::ConfigAnswer(const Node& node, const Account& account, const std::string& token) const {
  std::vector<const Node*> others;
  for (const auto& [guid, other] : nodes_) {
    if (guid != node.guid && other.account_id == account.id) others.push_back(&other);
  }
  std::ranges::sort(others, {}, &Node::number);
  json peers = json::array();
  for (const Node* other : others) peers.push_back(PeerEntry(*other));

  const json override_value = OverrideOf(node);
  return {
      {"Error", ""},
      {"AccountID", account.id},
      {"AuthToken", token},
      {"Plan", account.plan},
      {"NodeID", node.node_id},
      {"Wireguard.SecureIP", node.secure_ip},
      {"Wireguard.DNS", script_.mesh.dns},
      {"Wireguard.PrivateDNS", node.private_dns},
      {"Wireguard.PublicDNS", ValueOr(override_value, "PublicDNS", "")},
      {"Wireguard.PublicIP", node.source_ip},
      {"Wireguard.AllowedIPs", script_.mesh.cidr},
      {"Wireguard.Network", ValueOr(override_value, "Network", "")},
      {"Wireguard.Relay", ValueOr(override_value, "Relay", false)},
      {"Wireguard.RemoteGateway", ValueOr(override_value, "RemoteGateway", "")},
      {"Wireguard.Servers", script_.servers},
      {"Wireguard.Peers", peers},
  };
}

// ---------------------------------------------------------------- control

void Central::Record(const RequestInfo& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back({{"method", request.method},
                       {"path", request.path},
                       {"remote_addr", request.remote_addr},
                       {"content_type", request.content_type},
                       {"user_agent", request.user_agent},
                       {"body", request.body}});
  if (requests_.size() > kRequestLogSize) requests_.pop_front();
}

void Central::Stall(int seconds) {
  std::unique_lock lock(mutex_);
  shutdown_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return shutting_down_; });
}

void Central::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
  }
  shutdown_cv_.notify_all();
}

json Central::State() const {
  std::lock_guard lock(mutex_);
  std::vector<const Node*> ordered;
  for (const auto& [guid, node] : nodes_) ordered.push_back(&node);
  std::ranges::sort(ordered, {}, &Node::number);
  json nodes = json::array();
  for (const Node* node : ordered) nodes.push_back(NodeToJson(*node));
  return {{"script", script_.source}, {"mode", ModesToJson(script_.modes)}, {"nodes", nodes}};
}

json Central::Requests() const {
  std::lock_guard lock(mutex_);
  return json(requests_);
}

std::expected<void, std::string> Central::ReplaceScript(const json& source) {
  auto script = ParseScript(source);
  if (!script) return std::unexpected(script.error());
  std::lock_guard lock(mutex_);
  script_ = std::move(*script);
  return {};
}

std::expected<void, std::string> Central::SetModes(const json& value) {
  if (!value.is_object() || !value.contains("mode")) return std::unexpected("body must be {\"mode\": ...}");
  auto modes = ParseModes(value["mode"]);
  if (!modes) return std::unexpected(modes.error());
  std::lock_guard lock(mutex_);
  script_.modes = *modes;
  script_.source["mode"] = value["mode"];
  return {};
}

std::expected<void, std::string> Central::SetNodeOverride(const std::string& key, const json& value) {
  if (key.empty() || !value.is_object()) return std::unexpected("body must be an override object");
  std::lock_guard lock(mutex_);
  script_.nodes[key] = value;
  script_.source["nodes"][key] = value;
  return {};
}

void Central::Reset() {
  std::lock_guard lock(mutex_);
  nodes_.clear();
  registered_ = 0;
  requests_.clear();
}

}  // namespace kv::fakes
