// The command line of the agent program: command words and their behaviours.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kv::cmd {

// Runs the command named by args[1] (lower-cased; none shows the status once
// that screen exists) and returns the process's exit status.
int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The words that run as root; a normal user's command is re-run through sudo.
bool IsPrivilegedWord(const std::string& word);

// The service's life when the service manager started the program.
int RunService();
// run, login, logout, tunnel(s), sync, autostart, loglevel; nothing for
// other words.
std::optional<int> RunAgentCommand(const std::string& word, const std::vector<std::string>& args);
// The message on standard error; the exit status 2.
int Usage(const std::string& message);

// "Kalvesta Agent v%s b%s\n".
std::string VersionText();
// Copies the configuration file to out; errors are printed as lines.
void PrintConfigFile(const std::string& path, std::ostream& out);

}  // namespace kv::cmd
