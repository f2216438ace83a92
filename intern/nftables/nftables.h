// The edge node's port forwarding keeps its rules in an nftables table of
// its own in the ip family. These helpers drive the `nft`, `lsmod` and
// `modprobe` commands for it and read their text output. The "Create"
// helpers are idempotent: each asks first whether its object is there.
// A failure is logged at debug level with the command's output and
// returned, so the caller can tell the administrator which forward it cost.
//
// Nothing here touches the nftables service: starting it loads a file that
// flushes the host's whole ruleset. `nft` needs only the kernel.
#pragma once

#include <string>

#include "util/util.h"

namespace kv::nftables {

// True when `nft list table` finds the ip-family table.
bool TableExists(const std::string& table);
// Creates the ip-family table unless TableExists.
util::Status CreateTable(const std::string& table);
// Deletes the ip-family table with everything in it, where it exists.
util::Status DeleteTable(const std::string& table);

// True when listing the chain succeeds and its output holds the chain text.
// A whole chain declaration (name plus braced block) is never found, since
// `nft list chain` accepts only a name.
bool ChainExists(const std::string& table, const std::string& chain);
// Adds the chain unless ChainExists finds it. `chain` may be a whole
// declaration such as "rules { type nat hook prerouting priority -100; }":
// nft accepts an identical base chain again without change.
util::Status CreateChain(const std::string& table, const std::string& chain);
// Removes every rule of the chain.
util::Status FlushChain(const std::string& table, const std::string& chain);

// True when a line of the chain's listing contains the rule text, also when
// the listing command failed. The match is on text, not meaning: a rule
// that nft lists in another form is not found.
bool RuleExists(const std::string& table, const std::string& chain, const std::string& rule);
// Appends the rule to the chain unless RuleExists finds it.
util::Status CreateRule(const std::string& table, const std::string& chain, const std::string& rule);

// True when the kernel's nftables answers a listing of its tables.
bool KernelAnswers();

// True when each of the kernel modules port forwarding needs is loaded:
// nft_nat, nft_masq, nft_chain_nat and nft_log.
bool HasKernelNFTables();
// Loads the RTSP connection-tracking helper and checks that it is loaded.
util::Status LoadAndVerifyRtspHelper();

}  // namespace kv::nftables
