// The script of the fake central server: the accounts it knows, the hub
// servers it hands out, per-node overrides and the hostile answer modes.
// Tests write it as JSON; ParseScript checks it once so the request
// handlers never meet a malformed script.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::fakes {

// How an endpoint answers: normally, or in one of the hostile ways.
enum class Mode { kNormal, kRefuse, kHtml, kStatus500, kBadTypes, kMissing, kStall };

std::optional<Mode> ParseMode(std::string_view name);
std::string_view ModeName(Mode mode);

struct EndpointModes {
  Mode login = Mode::kNormal;
  Mode config = Mode::kNormal;
};

// A mode value is a mode name for both endpoints, or an object
// {"login": name, "config": name} where a missing endpoint answers normally.
std::expected<EndpointModes, std::string> ParseModes(const nlohmann::json& value);
nlohmann::json ModesToJson(const EndpointModes& modes);

struct User {
  std::string username;
  std::string password;
  std::string token;
  std::vector<std::string> roles;  // empty: any role may log in
};

struct Account {
  std::string id;
  std::string plan;
  std::string dns_label;  // middle label of the nodes' mesh names
  std::vector<User> users;
};

// The mesh address plan: node N of the registration order gets the address
// network + first_host + N - 1.
struct Mesh {
  std::string cidr = "100.127.0.0/16";
  uint32_t network = 0x647F0000;  // 100.127.0.0
  int prefix = 16;
  uint32_t first_host = 1;
  std::string dns;            // "Wireguard.DNS" of every node
  std::string domain = "kv";  // last label of the nodes' mesh names

  uint32_t LastHost() const;  // the network's highest address below broadcast
};

struct Script {
  nlohmann::json source = nlohmann::json::object();  // the script as given, shown by the control API
  Mesh mesh;
  std::vector<Account> accounts;
  nlohmann::json servers = nlohmann::json::array();  // server objects, sent as they stand
  nlohmann::json nodes = nlohmann::json::object();   // GUID or Nodename -> override object
  EndpointModes modes;
  std::string refuse_reason = "device not authorized";
  int stall_seconds = 20;
  nlohmann::json login_patch = nlohmann::json::object();   // laid over every normal login answer
  nlohmann::json config_patch = nlohmann::json::object();  // laid over every normal config answer
};

// Checks the whole script; the error text names the offending part.
std::expected<Script, std::string> ParseScript(const nlohmann::json& source);

// The hub list used when the script names no servers: one hub without an
// endpoint, so an agent programs no peer it could try to reach.
nlohmann::json DefaultServers(const Mesh& mesh);

std::string FormatIPv4(uint32_t address);
std::optional<uint32_t> ParseIPv4(std::string_view text);

}  // namespace kv::fakes
