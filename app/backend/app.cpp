// The snapshot the pages read and the small methods bound to them.
#include "backend/app.h"

#include "config/config.h"
#include "logbuffer/logbuffer.h"
#include "logging/logging.h"

namespace kv::app {

App::App(sharedinterface::ClientInterface& rpc, models::ConfigManager& config)
    : rpc_(rpc), config_(config), agent_(rpc, config) {}

void App::SetEventSink(EventSink sink) {
  std::lock_guard lock(hooks_mu_);
  sink_ = std::move(sink);
}

void App::SetLogBuffer(logbuffer::LogBuffer* buffer) {
  std::lock_guard lock(hooks_mu_);
  log_buffer_ = buffer;
}

void App::SetQuitHandler(std::function<void()> quit) {
  std::lock_guard lock(hooks_mu_);
  quit_ = std::move(quit);
}

void App::Emit(const std::string& event, const nlohmann::json& args) const {
  EventSink sink;
  {
    std::lock_guard lock(hooks_mu_);
    sink = sink_;
  }
  if (sink) sink(event, args);
}

models::AgentState App::GetAgentState() const {
  std::lock_guard lock(snapshot_mu_);
  models::AgentState state;
  state.Authenticated = snapshot_.authenticated;
  state.AuthToken = snapshot_.auth_token;
  state.AppState = snapshot_.appstate;
  state.Peers = snapshot_.peers;
  state.WgPeers = snapshot_.wgpeers;
  state.Servers = snapshot_.config.Wireguard.Servers;
  state.Config = snapshot_.config;
  state.Test = snapshot_.test;
  return state;
}

util::Time App::GetPeerLastContact(const std::string& public_key) const {
  std::lock_guard lock(snapshot_mu_);
  const auto it = snapshot_.wgpeers.find(public_key);
  return it == snapshot_.wgpeers.end() ? util::Time{} : it->second.LastHandshakeTime;
}

std::string App::Config() const {
  std::optional<models::Config> polled;
  {
    std::lock_guard lock(snapshot_mu_);
    if (snapshot_.has_config) polled = snapshot_.config;
  }
  models::Config copy = polled ? std::move(*polled) : config_.GetConfigCopyClient();
  // The pages need neither secret; a root user's copy from the file has both.
  copy.AuthToken.clear();
  copy.Wireguard.PrivateKey.clear();
  return models::ToJSON(copy);
}

std::string App::LogSource() const { return config::LogFile(); }

std::vector<std::string> App::LoadLog() const {
  std::lock_guard lock(hooks_mu_);
  return log_buffer_ ? log_buffer_->GetData() : std::vector<std::string>{};
}

VersionInfo App::GetVersionInfo() const { return {config::Version(), config::Build()}; }

bool App::IsAgentAlive() { return agent_.IsAgentAlive(); }

void App::Quit() {
  std::function<void()> quit;
  {
    std::lock_guard lock(hooks_mu_);
    quit = quit_;
  }
  std::call_once(quit_once_, [&] {
    if (quit) quit();
  });
}

}  // namespace kv::app
