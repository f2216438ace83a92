// The five status words of the process.
#include <mutex>

#include "models/models.h"

namespace kv::models {

// ---------------------------------------------------------------- status words

AppState AppStateManager::GetState() const {
  std::shared_lock lock(as_mu_);
  return instance_;
}

std::string AppStateManager::Get(std::string AppState::*word) const {
  std::shared_lock lock(as_mu_);
  return instance_.*word;
}

void AppStateManager::Set(std::string AppState::*word, std::string value) {
  std::unique_lock lock(as_mu_);
  instance_.*word = std::move(value);
}

std::string AppStateManager::GetInternet() const { return Get(&AppState::Internet); }
std::string AppStateManager::GetService() const { return Get(&AppState::Service); }
std::string AppStateManager::GetAgent() const { return Get(&AppState::Agent); }
std::string AppStateManager::GetTunnel() const { return Get(&AppState::Tunnel); }
std::string AppStateManager::GetSync() const { return Get(&AppState::Sync); }
void AppStateManager::SetInternet(std::string w) { Set(&AppState::Internet, std::move(w)); }
void AppStateManager::SetService(std::string w) { Set(&AppState::Service, std::move(w)); }
void AppStateManager::SetAgent(std::string w) { Set(&AppState::Agent, std::move(w)); }
void AppStateManager::SetTunnel(std::string w) { Set(&AppState::Tunnel, std::move(w)); }
void AppStateManager::SetSync(std::string w) { Set(&AppState::Sync, std::move(w)); }

AppStateManager& GetAppStateManager() {
  static AppStateManager manager;
  return manager;
}

}  // namespace kv::models
