// The nftables command helpers. Each command is one argument vector run
// without a shell, so a chain declaration with blanks and braces or a rule
// stays one argument (nft joins its arguments with blanks before parsing).
// The only shell is the fixed lsmod pipeline of HasKernelNFTables.
#include "nftables/nftables.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "logging/logging.h"

namespace kv::nftables {
namespace {

using namespace std::chrono_literals;

// A stuck command (a hung service manager, a locked module load) must not
// hold up the edge node's start-up for good.
constexpr auto kCommandTimeout = 30s;

// What one command left behind: its failure, if any, and its standard
// output followed by its standard error (what a person would see).
struct Outcome {
  util::Status status;
  std::string output;

  bool ok() const { return status.has_value(); }
  const std::string& error() const { return status.error().msg; }
};

Outcome RunCommand(const std::vector<std::string>& argv) {
  auto ran = util::RunUnchecked(argv, {.timeout = kCommandTimeout});
  if (!ran) return {std::unexpected(ran.error()), ""};
  std::string output = ran->out + ran->err;
  auto checked = util::Check(argv, std::move(*ran));
  if (!checked) return {std::unexpected(checked.error()), std::move(output)};
  return {{}, std::move(output)};
}

Outcome ListChain(const std::string& table, const std::string& chain) {
  return RunCommand({"nft", "list", "chain", "ip", table, chain});
}

bool AnyLineContains(std::string_view text, std::string_view needle) {
  const auto lines = util::Split(text, '\n');
  return std::ranges::any_of(lines, [&](std::string_view line) { return line.find(needle) != line.npos; });
}

bool HasWholeLine(const std::vector<std::string_view>& lines, std::string_view wanted) {
  return std::ranges::find(lines, wanted) != lines.end();
}

}  // namespace

void CreateTable(const std::string& table) {
  if (RunCommand({"nft", "list", "table", "ip", table}).ok()) return;
  const Outcome created = RunCommand({"nft", "create", "table", "ip", table});
  if (!created.ok()) logging::Debug("Failed to create table: {}\n{}", created.error(), created.output);
}

bool ChainExists(const std::string& table, const std::string& chain) {
  const Outcome listed = ListChain(table, chain);
  return listed.ok() && listed.output.find(chain) != std::string::npos;
}

void CreateChain(const std::string& table, const std::string& chain) {
  if (ChainExists(table, chain)) return;
  const Outcome added = RunCommand({"nft", "add", "chain", "ip", table, chain});
  if (!added.ok()) logging::Debug("Failed to create chain: {}\n{}", added.error(), added.output);
}

void FlushChain(const std::string& table, const std::string& chain) {
  const Outcome flushed = RunCommand({"nft", "flush", "chain", "ip", table, chain});
  if (!flushed.ok()) logging::Debug("Failed to flush chain: {}\n{}", flushed.error(), flushed.output);
}

bool RuleExists(const std::string& table, const std::string& chain, const std::string& rule) {
  const Outcome listed = ListChain(table, chain);
  if (!listed.ok()) logging::Debug("Failed to list rules: {}\n{}", listed.error(), listed.output);
  // A failed listing may still have printed part of the chain.
  return AnyLineContains(listed.output, rule);
}

void CreateRule(const std::string& table, const std::string& chain, const std::string& rule) {
  if (RuleExists(table, chain, rule)) return;
  const Outcome added = RunCommand({"nft", "add", "rule", "ip", table, chain, rule});
  if (!added.ok()) logging::Debug("Failed to add rule: {}, output: {}", added.error(), added.output);
}

bool IsNftablesRunning() {
  const Outcome active = RunCommand({"systemctl", "is-active", "--quiet", "nftables"});
  if (!active.ok()) logging::Debug("Failed to detect nftables: {}\n{}", active.error(), active.output);
  return active.ok();
}

util::Status EnableAndStartNftables() {
  Outcome enabled = RunCommand({"systemctl", "enable", "--now", "nftables"});
  if (!enabled.ok()) logging::Debug("Failed to enable nftables: {}\n{}", enabled.error(), enabled.output);
  return std::move(enabled.status);
}

bool HasKernelNFTables() {
  // Fixed text: nothing from outside enters the shell.
  const Outcome listed = RunCommand({"bash", "-c", "lsmod | awk '{print $1}' | grep nft_"});
  // grep fails when no module matches, which also means no.
  if (!listed.ok()) return false;
  const auto lines = util::Split(listed.output, '\n');
  constexpr std::array<std::string_view, 4> kNeeded{"nft_nat", "nft_masq", "nft_chain_nat", "nft_log"};
  return std::ranges::all_of(kNeeded, [&](std::string_view module) { return HasWholeLine(lines, module); });
}

util::Status LoadAndVerifyRtspHelper() {
  constexpr std::string_view kModule = "nf_conntrack_rtsp";
  if (auto loaded = util::Run({"modprobe", std::string(kModule)}, {.timeout = kCommandTimeout}); !loaded)
    return util::Wrap(fmt::format("error loading {} module: ", kModule), loaded.error());
  auto modules = util::Run({"lsmod"}, {.timeout = kCommandTimeout});
  if (!modules) return util::Wrap("error checking loaded modules: ", modules.error());
  // Standard output alone: a warning on standard error naming the module
  // must not count as the module being loaded.
  if (modules->out.find(kModule) == std::string::npos)
    return util::Fail(fmt::format("{} module not found in loaded modules", kModule));
  return {};
}

}  // namespace kv::nftables
