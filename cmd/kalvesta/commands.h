// The command line of the agent program: the command table, the root gate
// and the behaviour of each command word.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sharedinterface/sharedinterface.h"
#include "util/util.h"

namespace kv::cmd {

// Runs the command named by args[1] (lower-cased; none shows the status
// screen) and returns the process's exit status: 0, 1 after a failure (one
// line on standard error), 2 after the usage screen.
int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Prints a failure's one line on standard error: the agent call's own text
// with its next step, else "WHAT: why". Returns 1, the status to end with.
int Failed(std::string_view what, const util::Error& error);

// The reason as the user reads it: kNotConfigured with the step that makes
// a configuration, any other as it is.
std::string WithNextStep(const util::Error& why);
// The failure of a command that needs the configuration this process has
// none of (ConfigManager::Unconfigured()). Returns 1.
int NotConfigured(std::string_view what, const util::Error& why);

// The status screen as asked for: "--json" may stand anywhere among the
// arguments; the search is the first other word after "status" or "stat".
struct StatusRequest {
  bool json = false;
  std::string search;
};
// Nothing when the words ask for another command.
std::optional<StatusRequest> ParseStatusRequest(const std::vector<std::string>& args);

// The words that print the usage screen on standard output and succeed.
bool IsHelpWord(const std::string& word);

// This process's configuration record as its user may see it: the file
// when it is readable, else the agent's copy (which carries no secrets).
// True when the record is the agent's copy.
bool ReloadConfig();

// The local channel the relay module calls the agent through. The module
// only logs a failed call; the command takes the first one from here.
sharedinterface::ClientInterface& RelayChannel();
// The first failure on that channel since it was last taken.
std::optional<util::Error> TakeRelayChannelFailure();

// The words that run as root; a normal user's command is re-run through sudo.
bool IsPrivilegedWord(const std::string& word);

// The service manager's word for the agent, "Not Installed" when unknown.
std::string ServiceStatusWord();

// The service's life when the service manager started the program.
int RunService();

// Each family of commands answers the words it knows and nothing for others.
// run, login, logout, tunnel(s), sync, autostart, loglevel, agent, install, uninstall:
std::optional<int> RunAgentCommand(const std::string& word, const std::vector<std::string>& args);
// reset, configserver, log(s), logui, scan, check:
std::optional<int> RunSystemCommand(const std::string& word, const std::vector<std::string>& args);
// relay, relays:
std::optional<int> RunRelayCommand(const std::string& word, const std::vector<std::string>& args);

// The usage screen with the message (none when empty) on err; returns 2,
// the status the process ends with.
int Usage(const std::string& message, std::ostream& err);
int Usage(const std::string& message);

// "Kalvesta Agent v%s b%s\n".
std::string VersionText();
// Copies the configuration file to out, with a final line feed where the
// file has none.
util::Status PrintConfigFile(const std::string& path, std::ostream& out);
// Empties each folder (the folders stay) and removes the entries of
// socket_dir whose names begin with "kalvesta"; failures are printed as lines.
void ResetFiles(const std::vector<std::string>& folders, const std::string& socket_dir, std::ostream& out);
// The line count of "log": the word as a whole number, else 10.
int LogLineCount(const std::string& word);

}  // namespace kv::cmd
