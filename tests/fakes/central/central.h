// The fake central server's state and answers, apart from HTTP: the login,
// the configuration download with node registration, and the control
// operations tests use to script it and read what it saw.
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "script.h"

namespace kv::fakes {

// What a handler sends back.
struct HttpAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// The parts of a request the answers depend on or the request log keeps.
struct RequestInfo {
  std::string method;
  std::string path;
  std::string remote_addr;
  std::string content_type;
  std::string user_agent;
  std::string body;
};

// One registered node, keyed by its GUID.
struct Node {
  int number = 0;  // registration order, from 1
  std::string guid;
  std::string account_id;
  std::string node_id;
  std::string secure_ip;
  std::string private_dns;
  std::string nodename;
  std::string hostname;
  std::string public_key;
  std::string local_ip;
  std::string local_endpoint;
  std::string macs;
  std::string source_ip;  // address the last request came from
  std::string username;
  std::string version;
  std::string build;
  std::string node_type;
  std::string platform;
  int contacts = 0;
};

class Central {
 public:
  explicit Central(Script script);

  HttpAnswer Login(const RequestInfo& request);
  HttpAnswer Config(const std::string& guid, const RequestInfo& request);

  // Control operations; errors are texts for a 400 answer.
  nlohmann::json State() const;
  nlohmann::json Requests() const;
  std::expected<void, std::string> ReplaceScript(const nlohmann::json& source);
  std::expected<void, std::string> SetModes(const nlohmann::json& value);
  std::expected<void, std::string> SetNodeOverride(const std::string& key, const nlohmann::json& value);
  void Reset();  // forgets the registered nodes and the request log

  // Wakes stalled requests so the server can stop at once.
  void Shutdown();

 private:
  enum class Endpoint { kLogin, kConfig };

  void Record(const RequestInfo& request);
  // Waits the stall time unless shut down first.
  void Stall(int seconds);
  // The endpoint's scripted mode (stall, then hostile or normal) around the
  // normal answer to a JSON object body.
  HttpAnswer Answer(Endpoint endpoint, const RequestInfo& request,
                    const std::function<HttpAnswer(const nlohmann::json&)>& normal);
  HttpAnswer HostileAnswer(Endpoint endpoint, Mode mode, const std::string& reason) const;
  HttpAnswer NormalLogin(const nlohmann::json& body);
  HttpAnswer NormalConfig(const std::string& guid, const nlohmann::json& body, const std::string& source_ip);

  // The following expect mutex_ held.
  const User* FindUser(const std::string& username, const Account** account) const;
  const Account* AccountOfToken(const std::string& token) const;
  Node& Register(const std::string& guid, const Account& account, const nlohmann::json& body,
                 const std::string& source_ip);
  nlohmann::json OverrideOf(const Node& node) const;
  nlohmann::json PeerEntry(const Node& node) const;
  nlohmann::json ConfigAnswer(const Node& node, const Account& account, const std::string& token) const;

  mutable std::mutex mutex_;
  Script script_;
  std::map<std::string, Node> nodes_;  // by GUID
  int registered_ = 0;
  std::deque<nlohmann::json> requests_;
  bool shutting_down_ = false;
  std::condition_variable shutdown_cv_;
};

// JSON text that never throws on invalid UTF-8 in the values.
std::string Dump(const nlohmann::json& value);

}  // namespace kv::fakes
