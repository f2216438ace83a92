// kalvesta-ui: the desktop program. One instance per user session; the
// window shows the agent's state and the tray icon stays while it is hidden.
#include <cstdio>

#include "applock/applock.h"
#include "backend/app.h"
#include "client/client.h"
#include "common/common.h"
#include "config/config.h"
#include "logging/logging.h"
#include "models/models.h"
#include "relay/relay.h"
#include "rpcclient/rpcclient.h"
#include "shell.h"

int main() {
  using namespace kv;
  static rpcclient::RPCClient rpc;
  // The configuration file is root's: a user's copy comes from the agent.
  models::SetAgentConfigSource([]() -> std::optional<models::Config> {
    auto copy = client::AgentConfigCopy(rpc);
    return copy ? std::optional<models::Config>(std::move(*copy)) : std::nullopt;
  });
  // Lives to the very end: page calls may still run on their threads.
  static app::App* app = nullptr;

  logging::EnableLogging(config::UILogFile(), logging::Level::Debug);
  models::ConfigManager& config = models::GetConfigManagerClient();
  (void)models::GetAppStateManager();
  relay::Init(config, rpc);
  common::RegisterTypes();
  app = new app::App(rpc, config);

  applock::UnixLock lock;
  if (auto locked = lock.GetAppLock("kalvesta"); !locked) {
    logging::Info("Already running: {}", locked.error().msg);
    // Started again from the launcher: bring the running instance's window up.
    (void)ui::AskRunningInstanceToShow(config::ClientSocket());
    return 1;
  }
  logging::Info("Starting Kalvesta UI...");
  const int status = ui::AppStartup(*app, {.client_socket = config::ClientSocket(),
                                           .log_file = app->LogSource(),
                                           .authenticated_at_start = config.GetConfigCopyClient().Authenticated});
  (void)lock.ReleaseAppLock();
  return status;
}
