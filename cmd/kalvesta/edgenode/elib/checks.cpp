// The edge node's dependency checks, as the "check" command reports them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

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

}  // namespace

util::Status KernelModulesVerdict(std::string_view lsmod_output) {
  if (Contains(lsmod_output, "nft") && (Contains(lsmod_output, "xt_MASQUERADE") || Contains(lsmod_output, "xt_conntrack"))) {
    return util::Fail("kernel has conflicting modules (xt_*)");
  }
  return {};
}

util::Status CheckDependencyKernelModules() {
  auto listed = RunTool({"lsmod"});
  if (!listed) return util::Fail(fmt::format("kernel failed to check modules: {}", listed.error().msg));
  return KernelModulesVerdict(listed->out);
}

bool NftModulesListed(std::string_view lsmod_output) {
  const std::vector<std::string_view> names = FirstWords(lsmod_output);
  return std::ranges::all_of(kNftModules, [&](std::string_view module) { return std::ranges::find(names, module) != names.end(); });
}

bool CheckDependencyNftables() {
  for (std::string_view module : kNftModules) {
    if (auto loaded = RunTool(ModprobeCommand(module)); !loaded) {
      fmt::print("Failed to load module {}: {}", module, loaded.error().msg);
      return false;
    }
  }
  auto listed = RunTool({"bash", "-c", "lsmod | grep nft"});
  return listed && NftModulesListed(listed->out);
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
