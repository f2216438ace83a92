// The desktop program's start-up and shell: the window, the tray icon and
// the background tasks, tied together on GTK's main loop.
#pragma once

#include <string>

#include "backend/app.h"

namespace kv::ui {

struct ShellOptions {
  std::string client_socket;  // the notification service's socket
  std::string log_file;       // the agent's log the log page follows
  bool authenticated_at_start = false;  // a logged-in user starts in the tray
};

// Runs the shell until it quits; the process's exit status.
int AppStartup(app::App& app, const ShellOptions& options);

// Asks the instance serving socket_path to show its window (the launcher
// started a second instance). True when it answered.
bool AskRunningInstanceToShow(const std::string& socket_path);

}  // namespace kv::ui
