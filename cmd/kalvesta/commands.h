// The command line of the agent program: command words and their behaviours.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kv::cmd {

// Runs the command named by args[1] (lower-cased; none shows the status once
// that screen exists) and returns the process's exit status.
int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// "Kalvesta Agent v%s b%s\n".
std::string VersionText();
// Copies the configuration file to out; errors are printed as lines.
void PrintConfigFile(const std::string& path, std::ostream& out);

}  // namespace kv::cmd
