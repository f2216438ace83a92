// Relays: the relay list of a node that reaches hosts outside the mesh
// through one peer, the relay host's forwarding and masquerading (two
// nftables tables of our own, installed over netlink), and the host routes
// that send relay subnets into the tunnel.
#pragma once

#include <iostream>
#include <string>
#include <vector>

#include "models/models.h"
#include "sharedinterface/sharedinterface.h"
#include "util/util.h"

namespace kv::relay {

// ---------------------------------------------------------------- set-up

// Hands the module the process's configuration holder, its local-channel
// client and where printed lines go. All three must outlive every later
// call. Until it is called, the process's client holder
// (models::GetConfigManagerClient()) and standard output are used, and
// nothing can be sent to the agent.
void Init(models::ConfigManager& config, sharedinterface::ClientInterface& rpc, std::ostream& out = std::cout);

// ---------------------------------------------------------------- the relay list

// Edits the relay list of the process's configuration record for the relay
// node and destinations and sends it to the agent ("Daemon.SetRelays").
// The node "none" or "off" empties the list. User errors are printed lines.
void AddRelay(const std::string& node, const std::vector<std::string>& dests);

// The subnets of one destination: a subnet as it is, an IPv4 address as
// "/32", a URL's host, or every IPv4 address a host name resolves to.
// An IPv6 address gives no subnet and no error.
util::Result<std::vector<std::string>> NameToSubnets32(const std::string& dest);

// The destinations the tunnel's routes keep: the first hub server's
// AllowedIPs whole, then every piece of every peer's; empty without a hub.
std::vector<std::string> GetAllAllowedIPs();

// Switches Active of every record of the node (the current relay node when
// empty) and sends the whole list to the agent.
void RelayHostEnableClient(bool active, const std::string& node);

// What switching this host's relaying on or off did, one line per step in
// the order taken, and what stopped it. A switch-on that fails has undone
// its steps already (forwarding back as found), and its lines say so.
struct HostChange {
  std::vector<std::string> done;
  util::Status status;
};

// Marks this node as relay host or not, tells the agent ("Daemon.SetRelay")
// and switches the host's forwarding and NAT tables on or off. An agent that
// cannot be told is a line, not a failure: the next download sets the mark.
HostChange SetupRelay(bool on);
// nftables installed, the kernel's nftables answering, and IPv4 forwarding on.
bool IsRelayEnabled();
// Four "label  true|false" lines.
void ShowRelayStatus();

// ---------------------------------------------------------------- relay host

inline constexpr const char* kNatTable = "kalvesta_nat";
inline constexpr const char* kForwardTable = "kalvesta_forward";
// The edge node's port forwarding table: it needs IPv4 forwarding too.
inline constexpr const char* kEdgeTable = "kalvesta_edge";

// The value of IPv4 forwarding found by the first user that switched it on,
// "0" or "1", kept beside the configuration (mode 0644) until the last user
// puts it back.
const std::string& ForwardingRecordFile();

// IPv4 forwarding is shared by the relay host and the edge node's port
// forwarding. The first to need it keeps the value it found and switches it
// on; it goes back to that value only when neither user's table is left, so
// one stopping never cuts the other off. Each line of `done` says a step.
util::Status NeedForwarding(std::vector<std::string>& done);
// Call after removing the caller's own table. Without a kept value,
// forwarding is left as it is: whatever set it, it was not known to be us.
util::Status ReleaseForwarding(std::vector<std::string>& done);

// Forwarding on (its value kept first), the kernel's nftables answering,
// then the two tables; a no-op while they exist. A failure undoes the steps
// taken. The nftables service is never started: it loads a file that
// flushes every table of the host.
HostChange RelayEnableLinux();
// The two tables removed and forwarding released; a no-op while neither
// tables nor a kept value are there.
HostChange RelayDisableLinux();

// `sysctl net.ipv4.ip_forward` reports "= 1".
util::Result<bool> IsIPForwardingEnabled();
// `sysctl -w net.ipv4.ip_forward=1|0`.
util::Status SetupIPForwarding(bool on);
bool IsNftablesInstalled();  // `nft --version` succeeds
// The kernel's nftables answers a table listing over netlink.
bool IsNftablesRunning();

// An IPv4 table named kNatTable exists (read over netlink).
bool IsNatMasqConfigured();
// An IPv4 table of the name exists; false when the listing fails.
bool IPv4TableExists(const std::string& name);
// Both tables, their base chains and the four rules, in one transaction.
util::Status SetupNatMasqForward();
// Deletes both IPv4 tables where present, in one transaction.
util::Status TeardownNatForward();

// ---------------------------------------------------------------- relay routes

// Adds the tunnel route of every active relay subnet that lacks one and
// deletes the route of every inactive one that has one.
void UpdateRelayRoutes(const models::Config& cfg);
// Interactive clean-up: keeps the hub's route and deletes every route of the
// tunnel that no peer names. The routes gone afterwards, in listed order.
std::vector<std::string> UpdateRoutingTable();

}  // namespace kv::relay
