#include "commands.h"

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "config/config.h"
#include "screens/screens.h"
#include "util/util.h"

namespace kv::cmd {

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
  static const std::vector<std::string> kPrivileged{"run",   "set",          "wg1",   "wg",    "wgw",
                                                    "wgf",   "sync",         "install", "uninstall",
                                                    "configserver", "reset", "check", "agent", "relay",
                                                    "loglevel"};
  return util::IsInSlice(word, kPrivileged);
}

int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string word = args.size() > 1 ? util::ToLower(args[1]) : "";
  const auto elevated = util::IsElevated();
  if (IsPrivilegedWord(word) && !(elevated && *elevated)) {
    // The same command again as root, through the resolved program path.
    std::vector<std::string> again{util::SelfExecutable()};
    again.insert(again.end(), args.begin() + 1, args.end());
    util::Sudo(again);
    return 0;
  }
  if (auto status = RunAgentCommand(word, args)) return *status;
  if (word == "version") {
    out << VersionText();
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
  err << fmt::format("invalid command {}\n", word);
  return 2;
}

}  // namespace kv::cmd
