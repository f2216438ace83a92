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

// A stuck command (a locked module load, a kernel busy elsewhere) must not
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

// The command's failure with what nft said about it (its first line is
// usually the whole reason), or success.
util::Status Failure(Outcome outcome) {
  if (outcome.ok()) return {};
  const std::string said = util::TrimSpace(outcome.output);
  if (said.empty()) return std::move(outcome.status);
  return util::Fail(fmt::format("{}: {}", outcome.error(), said.substr(0, said.find('\n'))));
}

bool AnyLineContains(std::string_view text, std::string_view needle) {
  const auto lines = util::Split(text, '\n');
  return std::ranges::any_of(lines, [&](std::string_view line) { return line.find(needle) != line.npos; });
}

bool HasWholeLine(const std::vector<std::string_view>& lines, std::string_view wanted) {
  return std::ranges::find(lines, wanted) != lines.end();
}

}  // namespace

bool TableExists(const std::string& table) { return RunCommand({"nft", "list", "table", "ip", table}).ok(); }

util::Status CreateTable(const std::string& table) {
  if (TableExists(table)) return {};
  Outcome created = RunCommand({"nft", "create", "table", "ip", table});
  if (!created.ok()) logging::Debug("Failed to create table: {}\n{}", created.error(), created.output);
  return Failure(std::move(created));
}

util::Status DeleteTable(const std::string& table) {
  if (!TableExists(table)) return {};
  Outcome deleted = RunCommand({"nft", "delete", "table", "ip", table});
  if (!deleted.ok()) logging::Debug("Failed to delete table: {}\n{}", deleted.error(), deleted.output);
  return Failure(std::move(deleted));
}

bool ChainExists(const std::string& table, const std::string& chain) {
  const Outcome listed = ListChain(table, chain);
  return listed.ok() && listed.output.find(chain) != std::string::npos;
}

util::Status CreateChain(const std::string& table, const std::string& chain) {
  if (ChainExists(table, chain)) return {};
  Outcome added = RunCommand({"nft", "add", "chain", "ip", table, chain});
  if (!added.ok()) logging::Debug("Failed to create chain: {}\n{}", added.error(), added.output);
  return Failure(std::move(added));
}

util::Status FlushChain(const std::string& table, const std::string& chain) {
  Outcome flushed = RunCommand({"nft", "flush", "chain", "ip", table, chain});
  if (!flushed.ok()) logging::Debug("Failed to flush chain: {}\n{}", flushed.error(), flushed.output);
  return Failure(std::move(flushed));
}

bool RuleExists(const std::string& table, const std::string& chain, const std::string& rule) {
  const Outcome listed = ListChain(table, chain);
  if (!listed.ok()) logging::Debug("Failed to list rules: {}\n{}", listed.error(), listed.output);
  // A failed listing may still have printed part of the chain.
  return AnyLineContains(listed.output, rule);
}

util::Status CreateRule(const std::string& table, const std::string& chain, const std::string& rule) {
  if (RuleExists(table, chain, rule)) return {};
  Outcome added = RunCommand({"nft", "add", "rule", "ip", table, chain, rule});
  if (!added.ok()) logging::Debug("Failed to add rule: {}, output: {}", added.error(), added.output);
  return Failure(std::move(added));
}

bool KernelAnswers() { return RunCommand({"nft", "list", "tables"}).ok(); }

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
