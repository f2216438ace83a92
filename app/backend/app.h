// The desktop program's backend: a copy of what the agent last reported,
// pulled once a second, offered to the pages, and the pages' actions turned
// into agent calls. The pages reach it by method name through CallMethod.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "models/models.h"
#include "sharedinterface/sharedinterface.h"
#include "util/util.h"

namespace kv::logbuffer {
class LogBuffer;
}

namespace kv::app {

// Sends one event with its arguments to the pages (the shell's event call).
using EventSink = std::function<void(const std::string& event, const nlohmann::json& args)>;

struct VersionInfo {
  std::string Version, Build;
};

struct RelayFormData {
  std::string RelayHost;       // "relayHost": a relay host's PrivateDNS, or "none"
  std::string RelayDestNames;  // "relayDestNames": destinations separated by commas
};

class App {
 public:
  // All three outlive the backend. Relay changes go through the relay
  // module, which the program hands the same holder and client.
  App(sharedinterface::ClientInterface& rpc, models::ConfigManager& config);

  // The shell's handle: where events go. Until set, events are dropped.
  void SetEventSink(EventSink sink);
  // The log buffer whose lines LoadLog hands out.
  void SetLogBuffer(logbuffer::LogBuffer* buffer);
  // What Quit does: ends the tray, then the shell.
  void SetQuitHandler(std::function<void()> quit);

  // ---- bound to the pages
  models::AgentState GetAgentState() const;
  util::Time GetPeerLastContact(const std::string& public_key) const;
  // The configuration as JSON: the agent's copy from the latest poll (the
  // login gate follows a login or logout made elsewhere), or before the
  // first poll the program's own.
  std::string Config() const;
  std::string LogSource() const;
  std::vector<std::string> LoadLog() const;
  // Refuses destinations without a relay host: they would be dropped.
  util::Status UpdateRelays(const RelayFormData& form);
  void RelayHostEnable(bool on, const std::string& host);
  nlohmann::json GoLogin(const models::Credentials& credentials);  // {"Authenticated", "Error"}
  // The action as received once the agent did it, or the agent's refusal
  // ("permission denied") or failure for the page to show; never retried.
  util::Result<std::string> GoAction(const std::string& action);
  bool GoLogout();
  VersionInfo GetVersionInfo() const;
  // Whether the agent answers ("Daemon.Ping").
  bool IsAgentAlive();
  void Quit();

  // ---- the poll
  // One poll a second until stop is requested.
  void PollAgentState(std::stop_token stop);
  // One poll: a complete reply replaces the snapshot and sends "dataUpdated".
  void PullAgentState();

 private:
  struct Snapshot {
    bool authenticated = false;
    std::string auth_token;
    models::Config config;
    std::vector<models::Peer> peers, servers;
    models::WgPeerMap wgpeers;
    models::AppState appstate;
    std::string test;
    bool has_config = false;  // a poll brought the agent's configuration
  };
  void Emit(const std::string& event, const nlohmann::json& args) const;
  void NoteAgentAnswers(const util::Status& answered);
  void RecordLogin(bool authenticated, const std::string& user);
  util::Status SendAction(const std::string& action);

  sharedinterface::ClientInterface& rpc_;
  models::ConfigManager& config_;
  client::AgentClient agent_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

  mutable std::mutex snapshot_mu_;  // guards snapshot_ and agent_answers_
  Snapshot snapshot_;
  std::optional<bool> agent_answers_;  // unknown until the first poll

  mutable std::mutex hooks_mu_;  // guards the three hooks
  EventSink sink_;
  logbuffer::LogBuffer* log_buffer_ = nullptr;
  std::function<void()> quit_;
  std::once_flag quit_once_;
};

// Runs the bound method `method` with the page's JSON arguments and returns
// its JSON result; an unknown method or unusable arguments is an error.
util::Result<nlohmann::json> CallMethod(App& app, std::string_view method, const nlohmann::json& args);

// The notification service "App" on the desktop program's socket, which the
// agent calls on every change ("App.ConfigChanged"; the poll brings the
// change). "App.OpenWindow" from the same user (a second start from the
// desktop's launcher) runs on_open_window. A socket that still answers
// belongs to a running instance and is left alone (an error); a stale file
// is replaced. Serves until Stop; set-up failures come back as the lines to
// print.
class NotificationServer {
 public:
  NotificationServer();
  ~NotificationServer();
  util::Status Open(const std::string& socket_path, std::function<void()> on_open_window = {});
  void Run();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::app
