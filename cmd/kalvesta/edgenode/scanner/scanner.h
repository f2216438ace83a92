// The network scanner of the edge node: it finds the LANs the node sits on,
// then every device in them (ping, reverse name, hardware address and maker,
// open TCP ports through nmap), and keeps what it finds in the device store
// as Network and Node records with disabled forward proposals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "emodels/emodels.h"
#include "netwk/netwk.h"
#include "onvif/onvif.h"
#include "util/util.h"

namespace kv::scanner {

// The ports a "fast" scan probes: remote shells, web servers, and the
// usual camera, recorder and media ports.
inline constexpr std::string_view kFastPorts = "22,23,28,80,443,8443,554,8554,8000,8080,8899,8200,6036,7681,9008";

// A whole nmap run may take this long before it is killed.
inline constexpr std::chrono::minutes kNmapTimeLimit{30};

// The nmap port list for a speed word: the fast list for "fast", every
// port from 1 to 9999 for anything else.
std::string PortList(std::string_view speed);

// nmap's argument vector for one host: no name lookup, the speed word's
// ports, timing template 4, no host discovery (hosts that ignore ping are
// scanned too), and the XML report on standard output. Refuses any address that is not
// dotted IPv4, so LAN-supplied text can never become an option.
util::Result<std::vector<std::string>> NmapCommand(std::string_view address, std::string_view speed);

struct PortScan {
  std::vector<int> open_ports;  // in the report's order
  bool found = false;           // the report held the host with an address
};

// Reads an nmap XML report: the numbers of the open ports of every host
// that has at least one address. A report that is not well-formed XML, is
// not an nmap report, or carries an impossible port number is an error.
util::Result<PortScan> ParseNmapReport(std::string_view xml);

struct NmapRun {
  PortScan scan;
  std::vector<std::string> warnings;  // nmap's standard error, one per line
};

// Runs nmap on one host and parses its report. A refused address, a missing
// nmap, a failed or overlong run, and a broken report are errors.
util::Result<NmapRun> RunNmap(std::string_view address, std::string_view speed,
                              std::chrono::milliseconds time_limit = kNmapTimeLimit);

// The host worker's port scan: RunNmap with the failures and warnings
// printed to standard output and an empty, not-found answer on failure.
PortScan ScanPortsNmap(int worker, std::string_view address, std::string_view speed);

// ---------------------------------------------------------------- the host's interfaces (interfaces.cpp)

using netwk::HostInterface;
using netwk::InterfaceAddress;
// netwk::ListInterfaces, for the real environment.
using netwk::ListInterfaces;

// The class-based default prefix of an IPv4 address by its first octet: 8,
// 16, 24, or 0 for multicast and reserved addresses.
int ClassfulPrefix(uint8_t first_octet);

// Whether the scanner looks for LANs on the interface: up, not loopback,
// with a hardware address, and not a tunnel or container bridge (names
// starting with "wg", "kwg" or "docker").
bool IsLanInterface(const HostInterface& iface);

// The Network records of every IPv4 address of the LAN interfaces, stamped
// with `now`. HostMask and NetMask carry the class-based prefix of the
// address (8, 16, 24, or 0), the real prefix is in NetIPMask.
std::vector<emodels::Network> LanNetworks(const std::vector<HostInterface>& interfaces, const util::Time& now);

// Saves the LAN networks of the interfaces in the store (replacing records of
// the same network address) and answers their address/prefix texts. A
// listing error is logged and gives an empty answer.
std::vector<std::string> DiscoverNetworks(emodels::Store& store,
                                          const util::Result<std::vector<HostInterface>>& interfaces);
// The same on the host's interfaces and the process's store.
std::vector<std::string> DiscoverNetworks();

// The host's network that holds the IPv4 address, as "192.168.1.0/24": the
// first global unicast interface address whose network contains it. Fails
// with "invalid IP address", the listing's error, or "no suitable CIDR found
// for IP: <address>".
util::Result<std::string> FindCIDRForIP(std::string_view ip,
                                        const util::Result<std::vector<HostInterface>>& interfaces);
util::Result<std::string> FindCIDRForIP(std::string_view ip);

// Whether the scanner may sweep the network ("10.1.2.0/24"), or why not: an
// IPv4 network inside a network of one of the host's interfaces (loopback
// aside) or inside private or shared address space (10.0.0.0/8,
// 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10). Never other public space.
util::Status CheckScanNetwork(std::string_view cidr, const std::vector<HostInterface>& interfaces);

// ---------------------------------------------------------------- the job list (jobs.cpp)

// One host for a worker: its address, its network and the scan speed word.
struct Job {
  std::string address;
  std::string network;  // address/prefix
  std::string speed;    // always "fast" for the scanner's passes
  bool operator==(const Job&) const = default;
};

// Networks wider than this are not scanned: a /16 is 65534 jobs already, a
// /8 would be sixteen million.
inline constexpr int kWidestScannedPrefix = 16;

// Whether a pass takes the network ("10.1.0.0/16"), or why not: an IPv4
// network no wider than kWidestScannedPrefix.
util::Status CheckScanSize(std::string_view cidr);

using CIDRFinder = std::function<util::Result<std::string>(std::string_view ip)>;

// The jobs of one pass, each address once: first the cameras (in their
// order) whose service address is an IPv4 address inside one of the host's
// networks (find_cidr), then the host addresses of each network in order.
// Link-local cameras are skipped; a camera whose address cannot be read or
// lies in none of the host's networks is printed and skipped, so no answer
// from the LAN can stop the pass or send the scanner elsewhere. Networks
// CheckScanSize refuses are logged and skipped.
std::vector<Job> BuildJobs(const std::vector<onvif::Device>& cameras, const std::vector<std::string>& networks,
                           const CIDRFinder& find_cidr);

// The host part of a camera's service address ("http://10.0.0.5:80/onvif"
// gives "10.0.0.5"), or the URL parser's error.
util::Result<std::string> CameraHost(const std::string& xaddr);

// ---------------------------------------------------------------- one host (host.cpp)

// One ping ("ping -c 1 -W 1 address", at most a second of waiting); yes when
// it is answered. Only dotted IPv4 addresses are pinged.
bool Ping(const std::string& address);

// The name reverse DNS gives the address (cleaned by CleanHostname), or
// "unknown" when there is none.
std::string ReverseName(const std::string& address);

// A reverse name without any ".localdomain" and without its trailing dot:
// "nas.localdomain." gives "nas".
std::string CleanHostname(std::string_view name);

// What the worker learnt about a host before its port scan.
struct HostFacts {
  std::string hostname;
  std::string mac;
  std::string vendor;
};

// Lays the facts over the stored record of the job's host: Name only when it
// is empty (a user's name stays), Hostname, IP, Network, MAC, Vendor, IPint
// and Updated.
void FillNode(emodels::Node& node, const Job& job, const HostFacts& facts, const util::Time& now);

// Records the open ports on the node: a Port and a disabled Forward proposal
// for each port not yet listed, a fresh Updated on those that are (the last
// matching Port, the first matching Forward). Entries of ports that have
// since closed stay.
void MergeOpenPorts(emodels::Node& node, const std::vector<int>& open_ports, const util::Time& now);

// ---------------------------------------------------------------- the scanner (scanner.cpp)

// What a pass reaches outside the process. RealEnvironment() uses the real
// parts; tests replace the ones they must (a store in a temporary folder,
// given settings, and, outside a namespace, the network itself).
struct ScanEnvironment {
  emodels::Store* store = nullptr;
  // Read afresh each time they are needed.
  std::function<emodels::ScanSettings()> settings;
  std::function<util::Result<std::vector<HostInterface>>()> interfaces;
  std::function<bool(const std::string& address)> ping;
  std::function<std::string(const std::string& address)> reverse_name;
  std::function<PortScan(int worker, std::string_view address, std::string_view speed)> scan_ports;
  std::function<util::Result<std::vector<onvif::Device>>()> discover_onvif;
};

// The process's store and edge configuration, the host's interfaces, ping,
// reverse DNS, nmap and the ONVIF probe. A scanner needs every member set.
ScanEnvironment RealEnvironment();

// Parallel host workers of a pass: the setting, twice the processors when it
// is 0, never more than there are jobs or kMostWorkers.
inline constexpr int kMostWorkers = 256;
int WorkerCount(int setting, int processors, std::size_t jobs);

class ScannerInst {
 public:
  explicit ScannerInst(ScanEnvironment env = RealEnvironment());
  // Stops the loop and waits for it and its workers.
  ~ScannerInst();
  ScannerInst(const ScannerInst&) = delete;
  ScannerInst& operator=(const ScannerInst&) = delete;

  // Starts a scan loop on a thread of its own, stopping the running one
  // first: one pass, or passes every Scan.Interval minutes while
  // Scan.Continuous stays on.
  void Start(bool continuous);
  // Raises the loop's stop signal: no further job is handed out, each worker
  // ends after its current host, and a pause between passes ends at once.
  void Stop();

  bool Running() const;
  util::Time LastScan() const;  // start of the latest pass; zero before any

  // Waits until every loop this scanner started has ended.
  void Wait();

 private:
  struct Loop {
    std::jthread thread;
    bool ended = false;
  };

  // The scan loop of one Start.
  void Scan(bool continuous, const std::stop_token& stop, std::uint64_t generation);
  // Whether the loop goes on after a pass; clears Running when it does not.
  bool ContinueAfterPass(bool continuous, std::uint64_t generation);
  void ClearRunning(std::uint64_t generation);
  void StopLocked();

  ScanEnvironment env_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  bool running_ = false;
  util::Time last_scan_;
  std::uint64_t generation_ = 0;  // of the latest Start; older loops never touch Running
  std::list<Loop> loops_;
};

// The process's scanner on the real environment, made on first use.
ScannerInst& GetScannerInstance();

// The edge start-up's hook: after 3 seconds, starts the scanner when
// Scan.Auto is on (continuous when Scan.Continuous is).
void ScannerStartup();

}  // namespace kv::scanner
