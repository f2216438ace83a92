// The usage screen: the command summary, printed for "help" and for every
// command-line error.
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
  s += CommandLine("stat(us) [search]", "Show status and search for ...");
  s += CommandLine("about, version", "Show main settings, version");
  s += CommandLine("login {username {pass}}, logout", "Add credentials");
  s += "  log [n]   \t\t\t\t\t\t\tshow and follow log file, n lines to start\n";
  s += CommandLine("install, uninstall", "Install or uninstall the Kalvesta service", true);
  s += CommandLine("config", "Show the config file");
  s += CommandLine("agent [status|start|stop]", "Start or stop the Agent service", true);
  s += CommandLine("tunnel [status|start|stop]", "Start or stop the WireGuard tunnel kwg0 interface");
  s += "  sync\t\t\t\t\t\t\t\t    Sync the configuration with the server\n";
  s += CommandLine("autostart [yes|no]", "Start the tunnel on boot");
  s += CommandLine("wg, wgf, wg1 [search]", "Show WireGuard tunnels with names, etc.", true);
  s += CommandLine("relay set {host} {dest,...}", "Configure relay traffic");
  s += CommandLine("relay set none", "Remove all relays");
  s += CommandLine("relay [enable|disable]", "Turn relaying on or off");
  s += CommandLine("run", "Run in the foreground with logging to the console", true);
  s += CommandLine("help", "This help");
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
