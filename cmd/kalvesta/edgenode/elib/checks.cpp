// The edge node's dependency checks, as the "check" command reports them.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "elib/elib.h"
#include "util/util.h"
#include "wireguard/wireguard.h"

namespace kv::elib {
namespace {

constexpr std::chrono::seconds kCommandTimeout{30};

util::Result<util::RunOutput> RunTool(std::vector<std::string> argv) {
  return util::Run(argv, {.timeout = kCommandTimeout});
}

bool Contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The first blank-separated word of each line.
std::vector<std::string_view> FirstWords(std::string_view listing) {
  std::vector<std::string_view> words;
  for (std::string_view line : util::Split(listing, '\n')) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    words.push_back(line.substr(0, line.find_first_of(" \t")));
  }
  return words;
}

// modprobe needs root; the agent already is, and a host without sudo must
// not fail the check for that alone.
std::vector<std::string> ModprobeCommand(std::string_view module) {
  if (::geteuid() == 0) return {"modprobe", std::string(module)};
  return {"sudo", "modprobe", std::string(module)};
}

// The loaded modules as the host's lsmod lists them, else (kmod not
// installed) as the kernel's file does; none when the kernel cannot load
// modules at all (it has no /proc/modules): then whatever it has is built
// in. A listing that is there but cannot be read is an error.
util::Result<std::optional<std::string>> ReadLoaded(const KernelModuleFiles& files) {
  if (auto listed = RunTool({"lsmod"})) return std::optional(std::move(listed->out));
  auto loaded = util::ReadFile(files.loaded);
  if (loaded) return std::optional(std::move(*loaded));
  struct stat st {};
  if (::stat(files.loaded.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  return util::Fail(fmt::format("kernel failed to check modules: {}", loaded.error().msg));
}

// modprobe takes "-" and "_" in a name as the same; the kernel lists "_".
std::string ModuleName(std::string_view path) {
  std::string name(path.substr(path.find_last_of('/') + 1));
  if (name.ends_with(".ko")) name.resize(name.size() - 3);
  std::ranges::replace(name, '-', '_');
  return name;
}

}  // namespace

KernelModuleFiles RunningKernel() {
  utsname host{};
  if (::uname(&host) != 0) return {};
  return {.builtin = fmt::format("/lib/modules/{}/modules.builtin", host.release)};
}

util::Status KernelModulesVerdict(std::string_view lsmod_output) {
  if (Contains(lsmod_output, "nft") && (Contains(lsmod_output, "xt_MASQUERADE") || Contains(lsmod_output, "xt_conntrack"))) {
    return util::Fail("kernel has conflicting modules (xt_*)");
  }
  return {};
}

util::Status CheckDependencyKernelModules(const KernelModuleFiles& files) {
  auto loaded = ReadLoaded(files);
  if (!loaded) return std::unexpected(loaded.error());
  return KernelModulesVerdict(loaded->value_or(""));
}

std::vector<std::string_view> MissingNftModules(std::string_view loaded, std::string_view builtin) {
  const std::vector<std::string_view> listed = FirstWords(loaded);
  std::vector<std::string> built_in;
  for (std::string_view path : FirstWords(builtin)) built_in.push_back(ModuleName(path));
  std::vector<std::string_view> missing;
  for (std::string_view module : kNftModules)
    if (std::ranges::find(listed, module) == listed.end() && std::ranges::find(built_in, module) == built_in.end())
      missing.push_back(module);
  return missing;
}

util::Status CheckDependencyNftables(const KernelModuleFiles& files) {
  auto loaded = ReadLoaded(files);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return {};  // nothing to load: the kernel has what it has built in
  const std::string builtin = util::ReadFile(files.builtin).value_or("");
  // Only what the kernel lacks is loaded: modprobe may be missing on a host
  // whose modules are all there.
  for (std::string_view module : MissingNftModules(**loaded, builtin)) {
    if (auto done = RunTool(ModprobeCommand(module)); !done)
      return util::Fail(fmt::format("cannot load {}: {}", module, done.error().msg));
  }
  loaded = ReadLoaded(files);
  if (!loaded) return std::unexpected(loaded.error());
  const std::vector<std::string_view> missing = MissingNftModules(loaded->value_or(""), builtin);
  if (!missing.empty()) return util::Fail(fmt::format("modules not loaded: {}", fmt::join(missing, ", ")));
  return {};
}

bool CheckDependencyWireguard() {
  auto client = wireguard::Client::Open();
  if (!client) return false;
  const bool listed = client->Devices().has_value();
  client->Close();
  return listed;
}

bool CheckDependencyNmap() { return RunTool({"nmap", "-V"}).has_value(); }

}  // namespace kv::elib
