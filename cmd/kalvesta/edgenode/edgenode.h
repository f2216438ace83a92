// The edge node inside the agent: its start-up, which opens the device store
// and starts the scanner and the web site, and what the agent's methods and
// commands reach of it. Only the EdgeNode program links this.
#pragma once

#include <string>

#include "daemon/daemon.h"

namespace kv::edgenode {

// Opens the store and the edge configuration, starts the scanner and the web
// site, then sleeps for the life of the process.
[[noreturn]] void EdgeNodeStartup();

// The "check" command: WireGuard, nftables, nmap and the kernel modules, one
// line each. Always 0: a missing part is reported, not a failure.
int CheckDependencies();

// Everything above, as the agent takes it (daemon::SetEdgeNode).
daemon::EdgeNode Services();

}  // namespace kv::edgenode
