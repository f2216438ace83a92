// The edge node's persistent state: its configuration file and holder, the
// internet monitor's two files, and the device store (one JSON file per LAN
// device and per LAN) with the rule that offers free forward ports.
//
// Every file is replaced atomically (temporary file beside it, synced, then
// renamed), so a crash leaves either the old or the new record, never a torn
// one. A file that no longer decodes is kept aside as NAME.broken-<time>
// before anything replaces it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/util.h"

namespace kv::emodels {

using util::Time;

// ---------------------------------------------------------------- edge configuration

struct LocalNetSettings {
  std::string Hostname;
  bool IsStatic = false;
  std::string LocalIPn;  // static address with prefix, 192.168.1.100/24
  std::string Gateway;
  std::string DNS;
  bool operator==(const LocalNetSettings&) const = default;
};

struct ServerSettings {
  std::string IP;        // address the edge web site listens on
  std::string Port;      // its port, as text
  std::string TLSPort;   // its HTTPS port, as text; empty: no HTTPS
  std::string Username;  // the local administrator
  // The local administrator's password hash (HashAdminPassword); empty: no
  // local login.
  std::string Password;
  bool operator==(const ServerSettings&) const = default;
};

struct ProxySettings {
  std::string IP;
  std::string ServeIP;
  int PortStart = 0;  // forward listening ports are offered from
  int PortRange = 0;  // PortStart to PortStart + PortRange, both included
  bool operator==(const ProxySettings&) const = default;
};

struct SocksSettings {
  std::string IP;
  int Port = 0;
  bool operator==(const SocksSettings&) const = default;
};

struct ScanSettings {
  bool Auto = false;
  int Interval = 0;  // minutes between scans
  int Workers = 0;   // 0: the scanner chooses
  bool Continuous = false;
  std::string NoDiscoverSubnets;  // JSON key "NoScanSubnets"
  bool OnvifScan = false;
  bool operator==(const ScanSettings&) const = default;
};

struct MonitorSettings {
  bool Auto = false;
  std::string Target;
  bool operator==(const MonitorSettings&) const = default;
};

// The file "config-edge.json": sections in this order, keys equal to the
// field names (but for ScanSettings::NoDiscoverSubnets).
struct EdgeConfig {
  LocalNetSettings LocalNet;
  ServerSettings Server;
  ProxySettings Proxy;
  SocksSettings Socks;
  ScanSettings Scan;
  MonitorSettings Monitor;
  bool operator==(const EdgeConfig&) const = default;
};

// The defaults: web site on 0.0.0.0 and port "88" (or $HTTPPORT when set and
// not empty) and HTTPS on "8443", user "admin" with the hash of the password
// KALVESTA_ADMIN_PASSWORD (no built-in value: unset, no local login), proxy
// ports 10000 + 1000 served on the host's default address, SOCKS
// 0.0.0.0:1080, scans automatic every 60 minutes with ONVIF.
EdgeConfig NewConfig();

// The local administrator's password is kept as libsodium's password hash
// string (Argon2id), never in the clear. Hashes and checks run one at a
// time, each taking some 19 MiB while it runs.
util::Result<std::string> HashAdminPassword(std::string_view password);
// Whether the stored text is such a hash (a file of an older version held
// the password itself).
bool IsAdminPasswordHash(const std::string& stored);
// Whether the password is the one hashed; never for a stored text that is
// not a hash.
bool AdminPasswordMatches(const std::string& stored_hash, std::string_view password);

// ConfigDir + "/config-edge.json"
const std::string& EdgeConfigFile();

// The holder of the process's one EdgeConfig. Its lock guards the live
// record and the file: a caller that changes fields takes ConfigMutex()
// exclusively for the change and the save, and saves with SaveWhileLocked
// (the lock is not recursive). Readers that do not change anything take a
// GetConfigCopy.
class EdgeConfigManager {
 public:
  using Factory = std::function<EdgeConfig()>;

  // Starts from make_new() and lays the file over it; a missing or
  // undecodable file is then written from the record as it stands (keeping
  // an undecodable one aside first). A file that exists but cannot be read
  // is left alone and the record stays in memory.
  explicit EdgeConfigManager(std::string path, Factory make_new = NewConfig);

  // The live record, at a fixed address for the holder's life.
  EdgeConfig* GetConfigInstance() { return &instance_; }
  // A deep copy taken under the lock.
  EdgeConfig GetConfigCopy() const;

  // Lays the file over the live record: keys present replace the field,
  // missing keys leave it. A read error or the first decode error is
  // returned; fields that did decode keep their new values. An administrator
  // password found in the clear is replaced by its hash and the file
  // written back.
  util::Status Load();
  util::Status LoadWhileLocked();
  // Writes the live record as JSON indented by two blanks, making the folder
  // (0755) when it is missing.
  util::Status Save();
  util::Status SaveWhileLocked();

  std::shared_mutex& ConfigMutex() { return mu_; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  mutable std::shared_mutex mu_;
  EdgeConfig instance_;
};

// The process's holder on EdgeConfigFile(), made on first use.
EdgeConfigManager& GetEdgeConfigManager();

// ---------------------------------------------------------------- internet monitor files

// "monitor-cfg.json"
struct MonitorConfig {
  std::string Name;
  std::string TargetIP;  // address the monitor pings
  std::string PlugIP;    // the smart plug's web interface
  int ErrorLimit = 0;    // failed pings before the plug is power-cycled
  int PollTime = 0;      // seconds between pings
  int OffTime = 0;       // seconds the plug stays off
  int BootTime = 0;      // seconds the modem gets to boot
  Time Updated;
  bool operator==(const MonitorConfig&) const = default;
};

// "monitor-log.json"
struct MonitorLog {
  std::string Status;  // "Inactive", "Down" or "Up"
  int ErrorCount = 0;
  std::vector<std::string> Log;  // newest last; empty is written as null
  Time LastScan;
  Time Updated;
  bool operator==(const MonitorLog&) const = default;
};

// Name "SmartPlug", TargetIP KALVESTA_MONITOR_TARGET (default "8.8.8.8"), limits 3 / 30 / 10 / 300, Updated now.
MonitorConfig NewMonitor();
// Status "Inactive", no errors, both times now.
MonitorLog NewMonitorLog();

const std::string& MonitorConfigFile();  // ConfigDir + "/monitor-cfg.json"
const std::string& MonitorLogFile();     // ConfigDir + "/monitor-log.json"

// Read afresh on every call. A missing file is created with the defaults; a
// file that cannot be read or decoded gives the defaults (overlaid with what
// did decode) and stays as it is until the next save. Never fails.
MonitorConfig GetMonitor(const std::string& path = MonitorConfigFile());
MonitorLog GetMonitorLog(const std::string& path = MonitorLogFile());
// Written whole (two-blank indent, 0644); the folder must exist. Failures
// are logged and returned; the monitor may go on without them.
util::Status Save(const MonitorConfig& monitor, const std::string& path = MonitorConfigFile());
util::Status Save(const MonitorLog& log, const std::string& path = MonitorLogFile());

// ---------------------------------------------------------------- device store records

// An open port of a device, as the scanner found it.
struct Port {
  std::string Name;  // well-known service name or "unknown"
  int PortNum = 0;
  std::string Protocol;  // "tcp"
  bool Enabled = false;
  std::string ProxyProtocol;
  int SourcePort = 0;
  std::string Service;
  std::string OpenAs;
  std::string Command;
  Time Updated;
  bool operator==(const Port&) const = default;
};

// One forwarding entry of a device port.
struct Forward {
  std::string Name;      // application name
  std::string Nodename;  // the owning node's Name
  std::string IP;
  uint32_t IPint = 0;
  int PortNum = 0;       // port on the device
  std::string Protocol;  // "tcp", "udp" or "both"
  std::string Method;    // "forward", "proxy" or empty
  std::string Service;
  std::string SourceIP;  // "0.0.0.0"
  int SourcePort = 0;    // port on the edge node; 0 = none
  std::string OpenAs;    // empty, ftp, ssh, http, https, rdp, rtsp, rtsps or ffplay
  std::string Command;
  bool Enabled = false;
  Time Updated;
  bool operator==(const Forward&) const = default;
};

// A LAN device; collection "nodes", key IP.
struct Node {
  std::string Name;
  std::string Hostname;
  std::string IP;      // dotted IPv4, the record's key
  uint32_t IPint = 0;  // the address as a big-endian number, the sort key
  std::string Network;  // CIDR text of the device's Network record
  std::string MAC;
  std::string Vendor;
  std::string Notes;
  std::vector<Port> Ports;
  std::vector<Forward> Forwards;
  std::map<int, int> ProxyMap;         // kept in the form, not maintained
  std::map<int, Forward> ForwardsMap;  // kept in the form, not maintained
  Time Created;                        // kept in the form, not maintained
  Time Updated;
  bool operator==(const Node&) const = default;
};

// A LAN to scan; collection "networks", key NetIP.
struct Network {
  std::string Name;  // CIDR text, host bits cleared
  std::string IFname;
  std::string HostIPMask;
  std::string HostIP;
  int HostMask = 0;  // classful prefix of HostIP
  std::string NetIPMask;
  std::string NetIP;   // the record's key
  int NetMask = 0;     // classful prefix of NetIP
  uint32_t IPint = 0;  // the sort key
  Time LastScan;
  Time Updated;
  bool operator==(const Network&) const = default;
};

// The forwarding entry that both a scan and the forward page's "add" make
// for a port of the node: Name and Service the well-known name of the port
// ("unknown" when empty), Protocol "tcp", SourceIP "0.0.0.0", the node's
// Name, IP and IPint, Updated now, everything else empty, zero or off.
Forward NewForward(const Node& node, int port_num, std::string_view service_name);

// ---------------------------------------------------------------- JSON forms

enum class Indent { TwoBlanks, Tab };

// Keys in field order; empty lists and maps are null, times RFC 3339 with
// fractional seconds and zone offset; texts that are not UTF-8 get U+FFFD.
template <class T>
std::string ToJSON(const T& record, Indent indent);

// Lays a JSON text over the record: keys present replace the field (exact
// key match), missing keys leave it, unknown keys are ignored, null empties
// a list or map and leaves anything else. A field of the wrong type stays as
// it was while the others are still laid over, and the first such mismatch
// is the error. Text that is not JSON changes nothing.
template <class T>
util::Status DecodeOver(T& record, std::string_view json);

// ---------------------------------------------------------------- device store

// ConfigDir + "/data"
const std::string& StoreRoot();

// The ports of [port_start, port_start + port_range] that are not used, in
// ascending order; only real port numbers (1 to 65535) are ever offered.
std::vector<int> AvailablePorts(int port_start, int port_range, const std::vector<int>& used);

// One folder per collection ("nodes", "networks") below the root, one file
// KEY.json per record, indented by one tab. Record keys must be dotted IPv4
// addresses, so no key can name a path outside its folder. Writes and
// deletes of one collection are serialized; reads take no lock and always
// see whole records. Failures are logged at debug level as "Error".
class Store {
 public:
  explicit Store(std::filesystem::path root);

  // Creates the root folder (0755) and removes temporary files that a
  // crash left in the collections.
  util::Status Open();
  const std::filesystem::path& Root() const { return root_; }

  util::Status SaveNode(const Node& node);
  // The stored record, or an empty one when there is none.
  Node GetNode(std::string_view ip) const;
  // Ascending by IPint (then key); empty when a file cannot be read.
  std::vector<Node> GetNodes() const;
  // The nodes whose Network is exactly cidr, ascending by IPint.
  std::vector<Node> GetNodesByCIDR(std::string_view cidr) const;
  util::Status DeleteNode(std::string_view ip);

  util::Status SaveNetwork(const Network& network);
  Network FindNetwork(std::string_view net_ip) const;
  std::vector<Network> GetNetworks() const;
  util::Status DeleteNetwork(std::string_view net_ip);

  // Source ports of enabled forwards, then of enabled ports, node by node;
  // duplicates stay.
  std::vector<int> GetUsedPorts() const;
  // AvailablePorts of the range against GetUsedPorts.
  std::vector<int> GetAvailablePorts(int port_start, int port_range) const;

 private:
  std::filesystem::path root_;
  mutable std::mutex nodes_mu_;
  mutable std::mutex networks_mu_;
};

// The process's store at StoreRoot().
Store& GetStore();
// Opens it; a failure is logged at debug level as "db init" and the node
// carries on (later store calls fail and are logged).
void DBinit();
// The free ports of the edge configuration's proxy range in the process's store.
std::vector<int> GetAvailablePorts();

}  // namespace kv::emodels
