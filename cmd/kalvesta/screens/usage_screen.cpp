// The usage screen: the command summary, printed for "help" (on standard
// output) and for every command-line error (on standard error).
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "screens/screens.h"

namespace kv::screens {
namespace {

// Descriptions start in the 40th column; privileged commands carry "* "
// right before theirs.
std::string CommandLine(std::string_view command, std::string_view description, bool elevated = false) {
  if (elevated) return fmt::format("  {:<35}* {}\n", command, description);
  return fmt::format("  {:<37}{}\n", command, description);
}

std::string CommandSummary() {
  std::string s = "usage: kalvesta <commands> ... where <commands> are:\n";
  s += CommandLine("status, stat [search]", "Show status and search for ...");
  s += CommandLine("status [search] --json", "Show the status as one JSON object");
  s += CommandLine("about, version", "Show main settings, version");
  s += CommandLine("login {username {pass}}, logout", "Add credentials");
  s += CommandLine("log, logs [n]", "Show and follow the log file, n lines to start");
  s += CommandLine("logui [n]", "Show and follow the desktop program's log file");
  s += CommandLine("install, uninstall", "Install or uninstall the Kalvesta service", true);
  s += CommandLine("config, settings", "Show the config file", true);
  s += CommandLine("configserver [url]", "Show or set the central server", true);
  s += CommandLine("reset", "Empty the config and log folders (agent stopped)", true);
  s += CommandLine("agent [status|start|stop]", "Start or stop the Agent service", true);
  s += CommandLine("loglevel [level]", "Show or set the agent's log level", true);
  s += CommandLine("tunnel, tunnels [status|start|stop]", "Start or stop the WireGuard tunnel kwg0 interface");
  s += CommandLine("sync", "Sync the configuration with the server", true);
  s += CommandLine("autostart [yes|no]", "Start the tunnel on boot");
  s += CommandLine("wg, wgw, wgf, wg1 [search]", "Show WireGuard tunnels with names, etc.", true);
  s += CommandLine("relay set|add {host} {dest,...}", "Configure relay traffic", true);
  s += CommandLine("relay set none", "Remove all relays", true);
  s += CommandLine("relay [enable|disable]", "Turn relaying on or off", true);
  s += CommandLine("relay list, status", "Show the relays, this host's relaying", true);
  s += CommandLine("relay install, uninstall", "Make this host a relay host, or stop", true);
  s += CommandLine("relay cleanup", "Remove tunnel routes that no peer names", true);
  s += CommandLine("relays ...", "As relay, without sudo (changes: group kalvesta)");
  s += CommandLine("scan, check", "Scan the site, check dependencies (edge builds)");
  s += CommandLine("run", "Run in the foreground with logging to the console", true);
  s += CommandLine("help, -h, --help", "This help");
  s += std::string(37, ' ') + "* Requires elevated privileges\n";
  return s;
}

}  // namespace

std::string UsageText(const std::vector<std::string>& messages) {
  std::string text = "Kalvesta Network Status\n";
  if (!messages.empty()) text += fmt::format("\n*** {}\n\n", messages.front());
  return text + CommandSummary();
}

void Usage(const std::vector<std::string>& messages) {
  std::cout.flush();
  std::fputs((UsageText(messages) + "\n").c_str(), stderr);
  std::exit(2);
}

}  // namespace kv::screens
