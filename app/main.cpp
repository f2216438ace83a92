// kalvesta-ui: the desktop program. One instance per user session; the
// window shows the agent's state and the tray icon stays while it is hidden.
#include <cstdio>
#include <optional>
#include <string_view>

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

namespace {

constexpr const char* kUsage =
    "Usage: kalvesta-ui [--help]\n"
    "\n"
    "The Kalvesta desktop program: the state of this computer's private network in a\n"
    "window and an icon in the tray. It talks only to the Kalvesta agent and runs once\n"
    "per user; starting it again shows the running one's window.\n"
    "\n"
    "  -h, --help   print this text and exit\n";

// The arguments are looked at before anything else, so that asking for help
// reads and writes no file. The exit status when the program is to end.
std::optional<int> HandleArguments(int argc, char** argv) {
  const auto is_help = [](std::string_view word) { return word == "-h" || word == "--help"; };
  if (argc <= 1) return std::nullopt;
  if (argc == 2 && is_help(argv[1])) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const char* unknown = is_help(argv[1]) ? argv[2] : argv[1];
  std::fprintf(stderr, "kalvesta-ui: unknown argument: %s\n\n%s", unknown, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kv;
  if (auto status = HandleArguments(argc, argv)) return *status;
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

  // The lock and the socket live in a folder of this user's alone.
  const std::string& folder = config::UserRuntimeDir();
  if (auto made = applock::MakePrivateFolder(folder); !made) {
    logging::Error("Error: {}", made.error().msg);
    std::fprintf(stderr, "Error: %s\n", made.error().msg.c_str());
    return 1;
  }
  applock::UnixLock lock(folder);
  if (auto locked = lock.GetAppLock(std::string(config::AppLockName)); !locked) {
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
