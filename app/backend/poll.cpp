// The poll: the agent's whole state once a second.
#include <condition_variable>
#include <mutex>

#include "backend/app.h"
#include "common/common.h"
#include "logging/logging.h"

namespace kv::app {
namespace {

constexpr auto kPollPeriod = std::chrono::seconds(1);
// Polls this soon after start find nothing worth showing yet.
constexpr auto kStartQuiet = std::chrono::milliseconds(100);

constexpr const char* kNoState = "Error: could not get state data";

// The reply's entry as a T into field: true when it was there with that
// type; otherwise the field is emptied, the message logged, and false.
template <class T>
bool Take(const common::ValueMap& reply, const std::string& key, T& field, const char* message) {
  if (const T* value = common::Find<T>(reply, key)) {
    field = *value;
    return true;
  }
  field = T{};
  logging::Debug("{}", message);
  return false;
}

}  // namespace

void App::PollAgentState(std::stop_token stop) {
  logging::Debug("Starting PollAgentState()...");
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    PullAgentState();
    std::unique_lock lock(mu);
    wake.wait_for(lock, stop, kPollPeriod, [] { return false; });
  }
}

void App::PullAgentState() {
  if (std::chrono::steady_clock::now() - started_ < kStartQuiet) return;
  auto reply = rpc_.ElevateCallAgent("Daemon.GetAgentState", {});
  NoteAgentAnswers(reply ? util::Status{} : util::Status(std::unexpected(reply.error())));
  if (!reply) return;
  bool complete = false;
  {
    std::lock_guard lock(snapshot_mu_);
    Snapshot& s = snapshot_;
    complete = Take(*reply, "Authenticated", s.authenticated, kNoState) &&
               Take(*reply, "AuthToken", s.auth_token, kNoState) &&
               Take(*reply, "AppState", s.appstate, kNoState) &&
               Take(*reply, "Peers", s.peers, "Error: could not get peers") &&
               Take(*reply, "WgPeers", s.wgpeers, "Error: could not get wgpeers") &&
               Take(*reply, "Config", s.config, "Error: could not get config");
    if (complete) {
      s.servers = s.config.Wireguard.Servers;
      s.has_config = true;
    }
  }
  if (complete) Emit("dataUpdated", nlohmann::json::array({nullptr}));
}

// An agent away for an hour is one line, not thousands: only the changes
// between answering and not are logged.
void App::NoteAgentAnswers(const util::Status& answered) {
  std::lock_guard lock(snapshot_mu_);
  if (!answered && agent_answers_ != false) logging::Info("{}: {}", kNoState, answered.error().msg);
  if (answered && agent_answers_ == false) logging::Info("The agent answers again");
  agent_answers_ = answered.has_value();
}

}  // namespace kv::app
