#include "commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <utility>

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

bool ConfigFileUnreadable() {
  return ::access(config::ConfigFile().c_str(), R_OK) != 0 && errno != ENOENT;
}

// The file is root's alone (it holds the private key); a normal user's
// screens show the agent's copy instead, which carries no secrets. True
// when the record is now the agent's copy.
bool UseAgentConfigWhenFileUnreadable() {
  if (!ConfigFileUnreadable()) return false;
  rpcclient::RPCClient rpc;
  client::AgentClient agent(rpc, models::GetConfigManagerClient());
  if (auto adopted = agent.AdoptAgentConfig(); !adopted) {
    logging::Debug("configuration from the agent: {}", adopted.error().msg);
    return false;
  }
  return true;
}

// The same command again as root. sudo's status is passed on: the command's
// own when it ran, else sudo's, which has said why itself.
int ReRunAsRoot(const std::vector<std::string>& args, std::ostream& err) {
  std::vector<std::string> again{util::SelfExecutable()};
  again.insert(again.end(), args.begin() + 1, args.end());
  std::cout.flush();
  auto status = util::Sudo(again);
  if (status) return *status;
  err << fmt::format("cannot run sudo: {}: run the command as root\n", status.error().msg);
  return 1;
}

int ShowStatus(const StatusRequest& request, const std::vector<std::string>& args) {
  if (request.json) return screens::StatusJSON(request.search);
  return screens::Status(request.search, args.empty() ? "kalvesta" : args[0]);
}

bool IsJSONWord(const std::string& word) { return util::ToLower(word) == "--json"; }

// Everything but the program's name and "--json".
std::vector<std::string> WordsWithoutJSON(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (size_t i = 1; i < args.size(); ++i)
    if (!IsJSONWord(args[i])) words.push_back(args[i]);
  return words;
}

int PrintHelp(std::ostream& out) {
  out << screens::UsageText({}) << "\n";
  return 0;
}

int PrintConfig(bool root, std::ostream& out, std::ostream& err) {
  auto printed = PrintConfigFile(config::ConfigFile(), out);
  if (printed) return 0;
  out.flush();
  if (util::ErrorMatch(printed.error(), {"no such file or directory"})) {
    err << "config: " << WithNextStep(util::Error{std::string(models::kNotConfigured)}) << "\n";
    return 1;
  }
  const bool denied = util::ErrorMatch(printed.error(), {"permission denied"});
  err << printed.error().msg << (denied && !root ? ": the file is root's: run `sudo kalvesta config`" : "") << "\n";
  return 1;
}

// What every command may use of the relay module's channel.
class RecordingChannel final : public sharedinterface::ClientInterface {
 public:
  util::Result<common::ValueMap> ElevateCall(const std::string& method, const common::ValueMap& args,
                                             const std::string& socket_path) override {
    return Kept(rpc_.ElevateCall(method, args, socket_path));
  }
  util::Result<common::ValueMap> ElevateCallAgent(const std::string& method, const common::ValueMap& args) override {
    return Kept(rpc_.ElevateCallAgent(method, args));
  }
  util::Result<common::ValueMap> ElevateCallApp(const std::string& method, const common::ValueMap& args) override {
    return Kept(rpc_.ElevateCallApp(method, args));
  }
  std::optional<util::Error> TakeFailure() {
    std::lock_guard lock(mu_);
    return std::exchange(failure_, std::nullopt);
  }

 private:
  util::Result<common::ValueMap> Kept(util::Result<common::ValueMap> reply) {
    std::lock_guard lock(mu_);
    if (!reply && !failure_) failure_ = reply.error();
    return reply;
  }
  rpcclient::RPCClient rpc_;
  std::mutex mu_;  // guards failure_
  std::optional<util::Error> failure_;
};

RecordingChannel& TheRelayChannel() {
  static RecordingChannel channel;
  return channel;
}

}  // namespace

sharedinterface::ClientInterface& RelayChannel() { return TheRelayChannel(); }
std::optional<util::Error> TakeRelayChannelFailure() { return TheRelayChannel().TakeFailure(); }

int Failed(std::string_view what, const util::Error& error) {
  std::cout.flush();
  std::fflush(stdout);
  const std::string own = client::AgentCallFailure(error);
  std::cerr << (own.empty() ? fmt::format("{}: {}", what, error.msg) : own) << "\n";
  return 1;
}

std::string WithNextStep(const util::Error& why) {
  if (why.msg != models::kNotConfigured) return why.msg;
  return fmt::format("{}: the agent makes it at its first start: `sudo kalvesta install` or `sudo kalvesta run`",
                     why.msg);
}

int NotConfigured(std::string_view what, const util::Error& why) { return Failed(what, util::Error{WithNextStep(why)}); }

std::optional<StatusRequest> ParseStatusRequest(const std::vector<std::string>& args) {
  const std::vector<std::string> words = WordsWithoutJSON(args);
  const std::string word = words.empty() ? "" : util::ToLower(words[0]);
  if (!word.empty() && word != "status" && word != "stat") return std::nullopt;
  return StatusRequest{.json = words.size() + 1 < args.size(), .search = words.size() > 1 ? words[1] : ""};
}

bool IsHelpWord(const std::string& word) { return word == "help" || word == "-h" || word == "--help"; }

bool ReloadConfig() {
  if (ConfigFileUnreadable()) return UseAgentConfigWhenFileUnreadable();
  (void)models::GetConfigManagerClient().Load();
  return false;
}

std::string VersionText() { return fmt::format("Kalvesta Agent v{} b{}\n", config::Version(), config::Build()); }

util::Status PrintConfigFile(const std::string& path, std::ostream& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Fail(fmt::format("open {}: {}", path, util::ErrnoText(errno)));
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return util::Fail(fmt::format("read {}: {}", path, util::ErrnoText(errno)));
  // The file has no final line feed: the shell's prompt would follow the "}".
  out << text << (text.empty() || text.ends_with('\n') ? "" : "\n");
  return {};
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
  const auto status_request = ParseStatusRequest(args);
  const std::string word = status_request ? "status" : args.size() > 1 ? util::ToLower(args[1]) : "";
  const auto elevated = util::IsElevated();
  const bool root = elevated && *elevated;
  if (IsPrivilegedWord(word) && !root) return ReRunAsRoot(args, err);
  const bool agents_copy = !root && ReadsConfig(word) && UseAgentConfigWhenFileUnreadable();

  if (status_request) return ShowStatus(*status_request, args);
  if (word == "about") return screens::Config(agents_copy);
  if (IsHelpWord(word)) return PrintHelp(out);
  if (word == "version") {
    out << VersionText();
    return 0;
  }
  if (word == "test") {
    out << "Please do not run this command again.\n";
    return 0;
  }
  if (word == "config" || word == "settings") return PrintConfig(root, out, err);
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
