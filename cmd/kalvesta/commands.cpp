#include "commands.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "client/client.h"
#include "config/config.h"
#include "logging/logging.h"
#include "models/models.h"
#include "rpcclient/rpcclient.h"
#include "screens/screens.h"
#include "util/util.h"

namespace kv::cmd {
namespace {

// Words whose behaviour reads the configuration record.
bool ReadsConfig(const std::string& word) {
  static const std::vector<std::string> kWords{"", "status", "stat", "about", "relays", "autostart", "login"};
  return util::IsInSlice(word, kWords);
}

// The file is root's alone (it holds the private key); a normal user's
// screens show the agent's copy instead, which carries no secrets.
void UseAgentConfigWhenFileUnreadable() {
  const std::string& path = config::ConfigFile();
  if (::access(path.c_str(), R_OK) == 0 || errno == ENOENT) return;
  rpcclient::RPCClient rpc;
  client::AgentClient agent(rpc, models::GetConfigManagerClient());
  if (auto adopted = agent.AdoptAgentConfig(); !adopted)
    logging::Debug("configuration from the agent: {}", adopted.error().msg);
}

int ReRunAsRoot(const std::vector<std::string>& args) {
  std::vector<std::string> again{util::SelfExecutable()};
  again.insert(again.end(), args.begin() + 1, args.end());
  util::Sudo(again);
  return 0;
}

int ShowScreen(const std::string& word, const std::vector<std::string>& args) {
  const std::string argument = args.size() > 2 ? args[2] : "";
  if (word == "about") return screens::Config();
  if (argument == "--json") return screens::StatusJSON();
  return screens::Status(argument, args.empty() ? "kalvesta" : args[0]);
}

}  // namespace

std::string VersionText() { return fmt::format("Kalvesta Agent v{} b{}\n", config::Version(), config::Build()); }

void PrintConfigFile(const std::string& path, std::ostream& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const std::string why = util::ErrnoText(errno);
    out << fmt::format("open {}: {}\n", path, why);
    out << fmt::format("read {}: {}\n", path, "invalid argument");  // the copy from it fails as well
    return;
  }
  out << in.rdbuf();
  if (in.bad()) out << fmt::format("read {}: {}\n", path, util::ErrnoText(errno));
}

bool IsPrivilegedWord(const std::string& word) {
  // "config" is here because the file holds the private key and is root's.
  static const std::vector<std::string> kPrivileged{"run",   "set",          "wg1",   "wg",    "wgw",
                                                    "wgf",   "sync",         "install", "uninstall",
                                                    "configserver", "reset", "check", "agent", "relay",
                                                    "loglevel", "config"};
  return util::IsInSlice(word, kPrivileged);
}

int Usage(const std::string& message, std::ostream& err) {
  std::vector<std::string> messages;
  if (!message.empty()) messages.push_back(message);
  err << screens::UsageText(messages) << "\n";
  err.flush();
  return 2;
}

int Usage(const std::string& message) {
  std::cout.flush();
  return Usage(message, std::cerr);
}

int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string word = args.size() > 1 ? util::ToLower(args[1]) : "";
  const auto elevated = util::IsElevated();
  const bool root = elevated && *elevated;
  if (IsPrivilegedWord(word) && !root) return ReRunAsRoot(args);
  if (!root && ReadsConfig(word)) UseAgentConfigWhenFileUnreadable();

  if (word.empty() || word == "status" || word == "stat" || word == "about") return ShowScreen(word, args);
  if (word == "help") return Usage("", err);
  if (word == "version") {
    out << VersionText();
    return 0;
  }
  if (word == "test") {
    out << "Please do not run this command again.\n";
    return 0;
  }
  if (word == "config" || word == "settings") {
    PrintConfigFile(config::ConfigFile(), out);
    return 0;
  }
  // WireGuard tables read the device directly and need root.
  const std::string search = args.size() > 2 ? args[2] : "";
  if (word == "wg" || word == "wgw") return screens::StatusWG(search);
  if (word == "wgf") return screens::StatusWGF(search);
  if (word == "wg1") return screens::StatusWG1(search);
  out.flush();
  for (auto family : {RunAgentCommand, RunSystemCommand, RunRelayCommand})
    if (auto status = family(word, args)) return *status;
  return Usage(fmt::format("invalid command {}", word), err);
}

}  // namespace kv::cmd
