// The edge node's port forwarding keeps its rules in an nftables table of
// the ip family. These helpers drive the `nft`, `systemctl`, `lsmod` and
// `modprobe` commands for it and read their text output. The "Create"
// helpers are idempotent: each asks first whether its object is there.
// None of the create, flush or enable helpers stops its caller: a failure is
// logged at debug level with the command's output.
#pragma once

#include <string>

#include "util/util.h"

namespace kv::nftables {

// Creates the ip-family table unless `nft list table` finds it.
void CreateTable(const std::string& table);

// True when listing the chain succeeds and its output holds the chain text.
// A whole chain declaration (name plus braced block) is never found, since
// `nft list chain` accepts only a name.
bool ChainExists(const std::string& table, const std::string& chain);
// Adds the chain unless ChainExists finds it. `chain` may be a whole
// declaration such as "rules { type nat hook prerouting priority -100; }":
// nft accepts an identical base chain again without change.
void CreateChain(const std::string& table, const std::string& chain);
// Removes every rule of the chain.
void FlushChain(const std::string& table, const std::string& chain);

// True when a line of the chain's listing contains the rule text, also when
// the listing command failed. The match is on text, not meaning: a rule
// that nft lists in another form is not found.
bool RuleExists(const std::string& table, const std::string& chain, const std::string& rule);
// Appends the rule to the chain unless RuleExists finds it.
void CreateRule(const std::string& table, const std::string& chain, const std::string& rule);

// True when the service manager reports the nftables service active.
bool IsNftablesRunning();
// Enables the nftables service and starts it now.
util::Status EnableAndStartNftables();

// True when each of the kernel modules port forwarding needs is loaded:
// nft_nat, nft_masq, nft_chain_nat and nft_log.
bool HasKernelNFTables();
// Loads the RTSP connection-tracking helper and checks that it is loaded.
util::Status LoadAndVerifyRtspHelper();

}  // namespace kv::nftables
