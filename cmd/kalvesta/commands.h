// The command line of the agent program: the command table, the root gate
// and the behaviour of each command word.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kv::cmd {

// Runs the command named by args[1] (lower-cased; none shows the status
// screen) and returns the process's exit status.
int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The words that run as root; a normal user's command is re-run through sudo.
bool IsPrivilegedWord(const std::string& word);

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
// Copies the configuration file to out; errors are printed as lines.
void PrintConfigFile(const std::string& path, std::ostream& out);
// Empties each folder (the folders stay) and removes the entries of
// socket_dir whose names begin with "kalvesta"; failures are printed as lines.
void ResetFiles(const std::vector<std::string>& folders, const std::string& socket_dir, std::ostream& out);
// The line count of "log": the word as a whole number, else 10.
int LogLineCount(const std::string& word);

}  // namespace kv::cmd
