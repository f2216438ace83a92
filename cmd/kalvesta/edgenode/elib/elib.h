// The edge node's library: the TCP and UDP relays of proxied forwards, and
// the tables that put words on devices and ports.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <vector>

#include "emodels/emodels.h"
#include "httpd/httpd.h"
#include "models/models.h"
#include "util/util.h"

namespace kv::elib {

// A page handler of the site's server.
using RouteHandler = httpd::Handler;

// ---------------------------------------------------------------- relays (proxy.cpp)

// A forward carried out in user space: the edge node listens on the forward's
// source port and relays every TCP connection, or every UDP client's
// datagrams, to the device through sockets of its own, so the device sees the
// edge node as its peer. All relays of the process share one event thread.

struct ProxyOptions {
  // A TCP connection to the device must be made within this time.
  std::chrono::milliseconds connect_timeout{5000};
  // A UDP exchange with no datagram either way for this long ends.
  std::chrono::milliseconds udp_idle_timeout{60000};
  // UDP exchanges open at once in one relay; datagrams of further clients
  // are dropped until one ends.
  std::size_t max_udp_exchanges = 1024;
};

// Datagrams are read into buffers of this size: longer ones are cut.
inline constexpr std::size_t kUdpDatagramLimit = 2048;

namespace detail {
class Listener;
class SocksAcceptor;
struct Target;
}

// One listening relay.
class ProxyServer {
 public:
  explicit ProxyServer(ProxyOptions options = {});
  ~ProxyServer();  // stops it
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Listens on `server` ("0.0.0.0:10001"; port 0 lets the system choose)
  // for `protocol` ("tcp" or "udp") and relays to `target`
  // ("192.168.1.50:554"). Fails, serving nothing, when the address is taken
  // or either address is not "host:port".
  util::Status Start(const std::string& server, const std::string& target, const std::string& protocol);
  // Stops listening, so new connections are refused. TCP connections already
  // relayed go on until they end; UDP exchanges end, since their answers went
  // out through the listening socket.
  void Stop();

  bool Active() const { return active_; }
  const std::string& Protocol() const { return protocol_; }
  int Port() const { return port_; }  // the port bound
  const std::string& Server() const { return server_; }
  const std::string& Target() const { return target_; }

 private:
  // Hand the listening socket to the event thread, which accepts connections
  // (TCP) or reads datagrams (UDP) and relays them to the target.
  util::Status ServeTCP(util::UniqueFd listening, detail::Target target);
  util::Status ServeUDP(util::UniqueFd listening, detail::Target target);

  const ProxyOptions options_;
  std::atomic<bool> active_ = false;
  std::string protocol_;
  int port_ = 0;
  std::string server_;
  std::string target_;
  std::shared_ptr<detail::Listener> listener_;  // used on the event thread only
};

// The key of a relay in the process's table: "0.0.0.0:10001,tcp".
std::string ProxyKey(const std::string& server, const std::string& protocol);
// Starts the relay of (server, protocol) to target and records it under its
// key. A relay already recorded under that key is stopped and dropped first,
// so a later forward of the same port and protocol replaces the earlier one.
// A relay that cannot start is logged and not recorded.
util::Status EnableProxy(const std::string& server, const std::string& target, const std::string& protocol,
                         ProxyOptions options = {});
// Stops every recorded relay and empties the table (before the forwards are
// set up again).
void StopAllProxies();
// The relay recorded under the key, or null.
std::shared_ptr<const ProxyServer> FindProxy(const std::string& key);
std::vector<std::string> ProxyKeys();

// ---------------------------------------------------------------- tools stream (tools.cpp)

// Texts handed from a producer (a running program, the speed test) to one
// reader, one at a time: Put waits until the reader has taken the text, so
// the producer runs at the pace the reader passes texts on.
class TextQueue {
 public:
  // Producer: false once the reader has gone (nothing more is wanted).
  bool Put(std::string text);
  // Producer: no more texts. Called in every case when it is done.
  void Close();
  // Reader: the next text, or nothing once the queue is closed and empty.
  std::optional<std::string> Take();
  // Reader: as Take, but gives up after the wait; `closed` says which.
  std::optional<std::string> TakeFor(std::chrono::milliseconds wait, bool& closed);
  // Reader: gone. Waiting and later Puts answer false, and the stop action
  // set by the producer (killing its program) runs at once.
  void Cancel();
  // Producer: what Cancel does; runs at once when the reader has already gone.
  void OnCancel(std::function<void()> stop);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<std::string> slot_;
  bool closed_ = false;
  bool cancelled_ = false;
  std::function<void()> stop_;
};

// A queue that hands over the one text and closes.
std::shared_ptr<TextQueue> QueueOf(std::string text);

// Why a ping or traceroute destination is refused, or nothing: it must be a
// host name (letters, digits, "-" and ".") or an IP address, and never begin
// with "-", which the program would read as an option.
util::Status CheckToolDestination(std::string_view destination);

// Tool runs (ping, traceroute, speed test) under way at once, per user and
// in all: each holds a web worker for as long as it streams.
inline constexpr std::size_t kToolRunsPerUser = 2;
inline constexpr std::size_t kToolRunsInAll = 4;

// Counts the tool runs under way so that no user, and not all users
// together, start more than the bounds allow.
class ToolSlots {
  struct Counts;

 public:
  // One run's place, given back when the slot is released or destroyed;
  // a default-made slot holds none.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();
    void Release();

   private:
    friend class ToolSlots;
    Slot(std::shared_ptr<Counts> counts, std::string user);
    std::shared_ptr<Counts> counts_;
    std::string user_;
  };

  explicit ToolSlots(std::size_t per_user = kToolRunsPerUser, std::size_t in_all = kToolRunsInAll);
  // A place for one run of the user's, or the message telling the user to
  // wait. Slots may outlive this object.
  util::Result<Slot> Take(const std::string& user);

 private:
  std::shared_ptr<Counts> counts_;
};

// The process's bounds on tool runs.
ToolSlots& GetToolSlots();

// Runs the program (argv[0], looked up in PATH, never through a shell) and
// passes each line of its standard output and error, without its line end,
// through the queue, which is closed when the program has ended. A program
// that cannot be started passes one line instead: "NAME is not installed"
// when PATH has no such program. A reader that cancels has the program
// killed at once. The slot is held until the program has ended and given
// back before the queue closes.
std::shared_ptr<TextQueue> StreamCommand(const std::vector<std::string>& argv, ToolSlots::Slot slot = {});

// The speed-test service: KALVESTA_SPEEDTEST_URL (installation setting).
std::string SpeedTestURL();
// Runs a speed test against the service and passes its progress on: the
// service's name, the server picked, latency, download and upload speed,
// each as one text ending in a line feed; a service that cannot be reached
// or lists no server is said so after the first text. The slot is held until the test
// has ended (a reader that goes ends it at its next step) and given back
// before the queue closes.
std::shared_ptr<TextQueue> SpeedTestStream(const std::string& service_url = SpeedTestURL(), ToolSlots::Slot slot = {});

// ---------------------------------------------------------------- SOCKS service (socks.cpp)

// A SOCKS5 proxy (CONNECT, no authentication) through which mesh users reach
// the site's LAN. Clients are accepted only from loopback and the mesh
// network; every other client is closed before any byte is read or relayed.
// Destinations are the LAN's devices only: never the node itself, loopback,
// link-local or multicast (reply 0x02). Connections are bounded per client
// and in all, so that SOCKS never takes the descriptors the site and the
// local channel need. Handshakes and relays run on the relays' event loop,
// not a thread each; host names are looked up by a small pool of threads.

// Never a SOCKS destination: unspecified, loopback, link-local, multicast
// and broadcast addresses.
inline const std::vector<std::string> kSocksNeverDestinations = {
    "0.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32",
    "::/128",    "::1/128",     "fe80::/10",      "ff00::/8"};

struct SocksOptions {
  // The client networks besides loopback ("100.64.0.0/10"), read at every
  // start; production: the node configuration's mesh network and address.
  std::function<std::vector<std::string>()> allowed_networks;
  std::vector<std::string> loopback = {"127.0.0.0/8", "::1/128"};
  // The destination networks ("192.168.1.0/24"), read at every request;
  // production: the stored LAN networks. Unset: none.
  std::function<std::vector<std::string>()> destination_networks;
  // Destinations outside destination_networks are let through too (never
  // the refused ones below); production: KALVESTA_SOCKS_ANY_DESTINATION=1.
  bool any_destination = false;
  // The node's own addresses, never a destination, read at every request.
  // Unset: every address on the node's interfaces.
  std::function<std::vector<std::string>()> own_addresses;
  std::vector<std::string> never_destinations = kSocksNeverDestinations;
  // The addresses ("192.168.1.5", "fd00::5") a requested host name stands
  // for; unset, the system's resolver. Tests give their own, so no lookup
  // leaves the machine.
  std::function<std::vector<std::string>(const std::string& host)> resolve;
  std::chrono::milliseconds connect_timeout{5000};
  // A client whose request is not answered within this time (its host-name
  // lookup and connect included) is closed.
  std::chrono::milliseconds handshake_timeout{10000};
  // A relay with no byte either way for this long ends.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
  // Connections open at once, handshakes and relays alike, from one client
  // address and in all (the latter also kept within a share of the
  // process's descriptor limit). A client over its bound is closed at
  // accept, unread.
  std::size_t max_connections_per_client = 64;
  std::size_t max_connections = 512;
};

// Whether the address ("127.0.0.1", "::1", "100.64.0.9") lies in one of the
// networks (CIDR texts or single addresses; malformed ones never match).
bool SocksClientAllowed(std::string_view address, const std::vector<std::string>& networks);

// What a SOCKS client may be relayed to.
struct SocksDestinationRules {
  std::vector<std::string> never = kSocksNeverDestinations;
  std::vector<std::string> own_addresses;
  std::vector<std::string> lan_networks;
  bool any_destination = false;
};
// Whether a client may be relayed to the address: never one of the never or
// own addresses, and inside the LAN networks unless any destination goes.
// An address that is not one is refused.
bool SocksDestinationAllowed(std::string_view address, const SocksDestinationRules& rules);

class SocksServerInst {
 public:
  SocksServerInst(std::string server, int port, SocksOptions options = {});
  ~SocksServerInst();
  SocksServerInst(const SocksServerInst&) = delete;
  SocksServerInst& operator=(const SocksServerInst&) = delete;

  // Listens on Server:Port (a running listener is stopped first). A failure
  // is logged at error level and returned; Running stays as it was.
  util::Status Start();
  // Closes the listener; connections already relayed go on until they end.
  util::Status Stop();

  bool IsRunning() const;
  std::string GetServer() const { return server_; }
  int GetPort() const { return port_; }
  // The port the listener holds (useful with port 0); 0 when not running.
  int BoundPort() const;

 private:
  const std::string server_;
  const int port_;
  const SocksOptions options_;
  mutable std::mutex mu_;
  std::shared_ptr<detail::SocksAcceptor> listener_;
  int bound_port_ = 0;
};

// The process's SOCKS service on 0.0.0.0:1080, made on first use and stopped.
SocksServerInst& GetSocksServer();

// ---------------------------------------------------------------- device identification (identify.cpp)

// The hardware address of an IPv4 address: from the host's neighbour table
// (re-read from the kernel when the address is not in the copy held), else
// from the host's own interface whose first address it is. Lower-case byte
// pairs joined by ":"; empty when unknown. An entry the kernel is still
// resolving reads 00:00:00:00:00:00.
std::string LookupMAC(const std::string& ip);

// The organisation registered for the hardware address's maker prefix
// (IEEE MA-L), or "Unknown Vendor". Only colon-separated addresses of 17
// characters are recognised; letter case does not matter.
std::string LookupVendor(std::string_view mac);

// The service word of a well-known TCP port ("https" for 443 and 8443), or
// nothing; callers write "unknown" then.
std::optional<std::string_view> PortName(int port);

// ---------------------------------------------------------------- dependency checks (checks.cpp)

// What the "check" command reports on an edge node. Each check runs the
// host's own tools (lsmod, modprobe, nmap), reads what the kernel lists or
// asks the WireGuard control interface; none of them changes anything but
// loading nftables modules the kernel lacks.

// Where the kernel says which modules it has, read where lsmod cannot run;
// tests give files of their own. A kernel without loadable modules has no
// /proc/modules: whatever it has is built in, and the checks count every
// module as there.
struct KernelModuleFiles {
  std::string loaded = "/proc/modules";  // a module a line, its name first (lsmod's form too)
  std::string builtin;                    // modules.builtin: a module path a line; may be missing
};
// The running kernel's: /proc/modules and /lib/modules/RELEASE/modules.builtin.
KernelModuleFiles RunningKernel();

// The kernel modules in the way of nftables forwarding: an error when a
// listing that is there cannot be read, or when nftables is loaded beside the iptables
// masquerade or conntrack matches ("kernel has conflicting modules (xt_*)").
util::Status CheckDependencyKernelModules(const KernelModuleFiles& files = RunningKernel());
// The verdict on one module listing, for tests.
util::Status KernelModulesVerdict(std::string_view lsmod_output);

// The nftables modules that port forwarding needs, loaded in this order.
inline constexpr std::string_view kNftModules[] = {"nft_nat", "nft_log", "nft_ct", "nft_masq", "nft_chain_nat"};
// Loads each module of kNftModules that the kernel has neither loaded nor
// built in (modprobe; through sudo when not root), then checks that each is
// there: modprobe is needed only for what is missing. The reason when not.
util::Status CheckDependencyNftables(const KernelModuleFiles& files = RunningKernel());
// The modules of kNftModules, in order, that stand neither first on a line
// of the listing (a name only in another module's "Used by" column does not
// count) nor, as a path's last part, in the modules.builtin text.
std::vector<std::string_view> MissingNftModules(std::string_view loaded, std::string_view builtin);

// Whether the WireGuard control interface answers a device listing.
bool CheckDependencyWireguard();
// Whether "nmap -V" runs and exits 0.
bool CheckDependencyNmap();

// ---------------------------------------------------------------- login throttling (login_throttle.cpp)

// Failed logins make the next try wait, counted by client address and by
// user name, so that guessing costs time whichever of the two an attacker
// varies. A try is counted as failed when it is admitted, before anyone is
// asked, so tries sent side by side cannot slip through together; a success
// clears both counts. The counts live in memory, in a bounded table.

struct LoginThrottlePolicy {
  int free_failures = 5;  // failures in a row that cost no wait
  // The wait after the next failure, doubled with each further one.
  std::chrono::seconds first_delay{1};
  std::chrono::seconds max_delay{30};
  // From this many failures in a row, every try waits the lock-out.
  int lockout_failures = 20;
  std::chrono::seconds lockout{std::chrono::minutes(5)};
  // A count not raised for this long starts afresh (longer than the lock-out).
  std::chrono::seconds forget_after{std::chrono::hours(1)};
  // Counts kept at most; the one raised longest ago goes first.
  std::size_t max_entries = 10000;
};

// Whether a try may go ahead; if not, how long it must still wait (whole
// seconds, rounded up) and whether that is the lock-out.
struct LoginAdmission {
  bool admitted = false;
  std::chrono::seconds wait{0};
  bool locked = false;
};

using ThrottleClock = std::function<std::chrono::steady_clock::time_point()>;

class LoginThrottle {
 public:
  explicit LoginThrottle(LoginThrottlePolicy policy = {}, ThrottleClock clock = std::chrono::steady_clock::now);
  ~LoginThrottle();
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Admits one try of the user's password from the client (its address; an
  // IPv6 client counts by its /64 network), counting it as failed, or
  // refuses it without counting it. User names count by their first 128 bytes.
  LoginAdmission Admit(std::string_view client, std::string_view user);
  // The admitted try was right: the client's and the user's counts go.
  void Succeeded(std::string_view client, std::string_view user);
  // Counts held, for tests of the bound.
  std::size_t Size() const;

 private:
  struct Table;
  const LoginThrottlePolicy policy_;
  const ThrottleClock clock_;
  std::unique_ptr<Table> table_;
};

// The process's throttle of the site's logins.
LoginThrottle& GetLoginThrottle();

// ---------------------------------------------------------------- the host's name in /etc/hosts (hosts.cpp)

// A host name as the hosts file and the resolver accept it: dot-separated
// labels of 1 to 63 letters, digits and hyphens, none starting or ending
// with a hyphen, 253 characters at most.
bool IsValidHostname(std::string_view name);
// The system's own name as gethostname gives it; empty when it cannot be read.
std::string SystemHostName();
// Why the name may not stand on the 127.0.1.1 line, or nothing: it must be
// a valid host name of one label ("gw1"), or exactly the system's own name
// (which may have dots), so the line never claims another host's name.
util::Status CheckLoopbackHostName(std::string_view name, std::string_view system_name);
// The content with every line whose first field is exactly "127.0.1.1"
// replaced by "127.0.1.1\t<name>"; other lines stay byte for byte.
std::string WithLoopbackHostLine(std::string_view content, std::string_view name);
// Rewrites the file's 127.0.1.1 line for the name, in place (the file may be
// a bind mount), keeping its mode and owner; a file without change is not
// written. A name CheckLoopbackHostName refuses (against SystemHostName),
// and every failure, is logged and changes nothing.
void UpdateEtcHosts(const std::string& name, const std::string& path = "/etc/hosts");

// ---------------------------------------------------------------- how the host got its address (addressing.cpp)

// Where an address of the host comes from: a DHCP lease (the kernel's
// "dynamic" address, one with a lifetime) or set by hand (static).
enum class Addressing { kUnknown, kStatic, kDhcp };
// The addressing of the address (dotted IPv4) in the output of
// `ip -j addr show`; kUnknown when the output does not list it or is no
// such listing.
Addressing AddressingOf(std::string_view ip_json, std::string_view address);
// The same from the host's own `ip -j -4 addr show`.
Addressing HostAddressing(const std::string& address);

// ---------------------------------------------------------------- web site sessions (session.cpp)

// The login state of the edge web site lives on the server, in a table of
// live sessions held in memory: an agent restart ends every session (users
// log in again). The browser holds only the session's id, in the cookie
// "user-session" ("__Host-user-session" over TLS, so that the two sites of
// one host never overwrite each other's cookie): 32 random bytes in
// base64url, a ".", and the id's HMAC-SHA256 in base64url, so that a cookie
// the site did not make is refused before the table is looked at. The
// cookie is HttpOnly, SameSite=Strict, and Secure over TLS.
//
// A session ends at logout, after kSessionLifetimeSeconds without a request
// that presents it, kSessionLongestLifeSeconds after it began whatever its
// use, or when the table is full and it is the one idle the longest (among
// sessions without a login first). Each session carries its form token,
// which every form of the site sends back and every POST must present.

inline constexpr std::string_view kSessionCookie = "user-session";
inline constexpr std::string_view kSecureSessionCookie = "__Host-user-session";
inline constexpr int kSessionLifetimeSeconds = 600;           // idle
inline constexpr int kSessionLongestLifeSeconds = 12 * 3600;  // from its start
inline constexpr std::size_t kMaxSessions = 1000;
inline constexpr std::string_view kSessionKeyFile = "/etc/kalvesta/edge-session.key";

// Who is logged in; every page gets it under "Auth".
struct Auth {
  std::string Username;  // lower case
  bool IsAuth = false;
  bool IsAdmin = false;
  bool operator==(const Auth&) const = default;
};

// One session as a request sees it (a copy of the table's record).
struct Session {
  std::optional<Auth> auth;  // absent until a login or the guard puts one in
  std::string ReturnURI;     // where a successful login goes next
  std::string id;            // the table's key; empty for a session not (or no longer) stored
  std::string csrf;          // the session's form token
  // Begun over TLS: its cookie is the TLS one, and it serves TLS requests
  // only (as a plain session serves plain ones only).
  bool secure = false;
};

using SessionKey = std::array<unsigned char, 32>;
using SessionClock = std::function<std::chrono::system_clock::time_point()>;

// The signing key: KALVESTA_EDGE_SESSION_KEY hashed to 32 bytes when that
// setting is there; else the 32 bytes of key_path, made from the secure
// random source (mode 0600) when missing or not 32 bytes long. A key that
// cannot be stored is still used for this run; the failure is logged.
SessionKey LoadSessionKey(const std::string& key_path = std::string(kSessionKeyFile));

// The table of live sessions, their cookies (signed with one key) and one
// clock. Thread-safe.
class Sessions {
 public:
  explicit Sessions(SessionKey key, SessionClock clock = std::chrono::system_clock::now,
                    std::size_t max_sessions = kMaxSessions);
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // The request's live session, its idle time started again. A cookie with
  // a bad encoding or signature, or of a session that has ended, is logged
  // at debug level and gives an empty session (no id, no Auth).
  Session Get(const httpd::Request& request);
  // The Auth of the request's session, empty when it has none.
  Auth GetAuth(const httpd::Request& request);
  // Stores the session's Auth and ReturnURI. A session that is not live
  // (no id, or ended meanwhile) is started afresh, and a session whose Auth
  // becomes a login is moved to a new id and token (the cookie of before
  // the login then opens nothing); both send the new cookie. Otherwise no
  // cookie is sent.
  void Save(const Session& session, httpd::Response& response);
  // Ends the request's session (logout): removed from the table, and the
  // browser told to drop its cookie.
  void End(const httpd::Request& request, httpd::Response& response);
  // Stores the session as a new live one with a new id and form token, and
  // gives it back with both; CookieValue makes its cookie. For the site and
  // for tests that need a logged-in session.
  Session Start(Session session);
  std::string CookieValue(const Session& session) const;
  // The Set-Cookie value that hands the session's cookie to the browser.
  std::string SetCookieLine(const Session& session) const;
  // The form token of the request's session. A request without a live
  // session gets a new one (without a login), whose cookie is sent.
  std::string FormToken(const httpd::Request& request, httpd::Response& response);
  // Whether the token is the form token of the request's live session
  // (compared in constant time; an empty token never is).
  bool HasFormToken(const httpd::Request& request, std::string_view token);
  // The guard of the pages behind the login: a logged-in request reaches
  // the handler; any other is answered 303 to "/login", its target (path
  // and query as received) kept as ReturnURI, and the handler never runs.
  // The guarded handler refers to these sessions, which must outlive it.
  RouteHandler Protect(RouteHandler handler);
  // The live sessions in the table.
  std::size_t Count();

 private:
  struct Record {
    Session session;
    std::chrono::system_clock::time_point started, used;
  };
  // The id a cookie value carries when its signature holds.
  util::Result<std::string> CookieId(std::string_view value) const;
  // All with mu_ held.
  bool Live(const Record& record, std::chrono::system_clock::time_point now) const;
  Session Insert(Session session, std::chrono::system_clock::time_point now);
  void MakeRoom(std::chrono::system_clock::time_point now);
  Record* Find(const httpd::Request& request, std::chrono::system_clock::time_point now);

  SessionKey key_;
  SessionClock clock_;
  std::size_t max_sessions_;
  std::mutex mu_;
  std::map<std::string, Record, std::less<>> table_;
};

// The process's sessions, keyed by LoadSessionKey() on first use.
Sessions& GetSessions();
Session GetSession(const httpd::Request& request);
Auth GetAuth(const httpd::Request& request);
RouteHandler Protect(RouteHandler handler);

// ---------------------------------------------------------------- active forwards (forwards.cpp)

// Every enabled forward with a source port, node by node in the store's
// order (ascending address), each carrying its node's current Name.
std::vector<emodels::Forward> GetForwards(const emodels::Store& store);
std::vector<emodels::Forward> GetForwards();  // of the process's store

// ---------------------------------------------------------------- port forwarding (port_forwarding.cpp)

// A forward lets mesh peers reach a LAN device through a source port of the
// edge node. It is carried out either by a destination-translation rule in
// the chain kRulesChain of our own ip table kEdgeTable ("forward") or by a
// relay (ProxyServer) listening on the node's mesh address ("proxy").
//
// The table is ours alone, made at start-up and deleted when the agent
// stops. Its rules catch only connections that come in on the mesh
// interface and are addressed to the node itself; nothing rewrites the
// node's own outgoing traffic or traffic passing through it.
inline constexpr std::string_view kEdgeTable = "kalvesta_edge";
inline constexpr std::string_view kRulesChain = "kalvesta_rules";

// The protocols a forward's Protocol stands for, in order: "tcp", "udp",
// "both" (tcp, then udp), any letter case; anything else stands for none.
std::vector<std::string> ForwardProtocols(std::string_view protocol);

// A text from the LAN (a device or application name) as it may appear in a
// rule's quoted log prefix or any other nft argument: nft parses its
// arguments as one command line, so a quote, backslash, semicolon, brace or
// line break could end the quoted text and add commands of its own. Only
// letters, digits, blank, "-", "_" and "." are kept, and at most
// kNftTextLimit of them, which keeps "[nft] port-forward NAME " within the
// kernel's 127-byte log prefix.
inline constexpr std::size_t kNftTextLimit = 64;
std::string SanitizeNftText(std::string_view text);

// The camera login the "ffplay" example carries: an installation setting
// (KALVESTA_CAMERA_USER, KALVESTA_CAMERA_PASSWORD), the same for every
// device. Unset, the example shows the placeholder words the viewer
// replaces, as the "rtsp" examples always do.
inline constexpr std::string_view kCameraUserPlaceholder = "username";
inline constexpr std::string_view kCameraPasswordPlaceholder = "password";
struct CameraLogin {
  std::string user;
  std::string password;
};
CameraLogin CameraLoginSetting();

// The example link or command of a forward by its OpenAs, reaching the edge
// node by its private DNS name (links) or mesh address (ssh, ffplay) on the
// forward's source port; empty for "rdp", empty and unknown values.
std::string CalcCommand(const emodels::Forward& forward, const models::Wireguard& wg,
                        const CameraLogin& camera = CameraLoginSetting());

// Which forward something belongs to: the device's address and port,
// "192.168.1.50:554".
std::string ForwardKey(const emodels::Forward& forward);

// What a forward's source port must be: inside the proxy port range of the
// edge settings, never a port the node itself listens on, and not another
// forward's.
struct SourcePortPolicy {
  int first = 0;
  int last = 0;
  std::vector<int> node_ports;
};
// The range of edge.Proxy and the node's own ports: the site's, the SOCKS
// service's, the identity servers', WireGuard's.
SourcePortPolicy SourcePortPolicyOf(const emodels::EdgeConfig& edge, const models::Config& node);
// The message that refuses the port, or nothing when it may be used;
// `taken` holds the source ports of the other enabled forwards.
std::optional<std::string> SourcePortProblem(int port, const SourcePortPolicy& policy, const std::vector<int>& taken);

// One rule of the chain, or one relay to start ("MESHIP:SOURCE", "IP:PORT",
// "tcp" or "udp"), each with the key of its forward.
struct RuleSpec {
  std::string rule;
  std::string forward;
  bool operator==(const RuleSpec&) const = default;
};
struct RelaySpec {
  std::string server;
  std::string target;
  std::string protocol;
  std::string forward;
  bool operator==(const RelaySpec&) const = default;
};
// Why a forward is not carried out, as the device page and the log show it.
struct ForwardProblem {
  std::string forward;
  std::string message;
  bool operator==(const ForwardProblem&) const = default;
};
// What the active forwards come to, in their order. Forwards whose method
// is neither "forward" nor "proxy" give nothing; those whose ports are not
// 1-65535 or address not a dotted IPv4 address, whose source port the
// policy refuses (the first of two forwards on one port keeps it), or that
// are relays while the node has no mesh address, give a problem instead.
struct ForwardPlan {
  std::vector<RuleSpec> rules;
  std::vector<RelaySpec> relays;
  std::vector<ForwardProblem> problems;
};
ForwardPlan PlanForwards(const std::vector<emodels::Forward>& forwards, const SourcePortPolicy& policy,
                         const std::string& mesh_address);

// Empties the rules chain, stops every relay, then adds the rules and starts
// the relays of the store's active forwards. Rebuilds run one at a time.
// What failed is logged at error level and kept for the device page.
void SetupForwards(const emodels::Store& store, const ProxyOptions& options = {});
void SetupForwards();  // of the process's store
// The problems of the last rebuild, keyed by ForwardKey.
std::map<std::string, std::string> ForwardProblems();
// Rebuilds when the node's mesh address is no longer the one the relays
// listen on (a first login, a new address from the central server).
void FollowMeshAddress();

// The one-time preparation at start-up: the RTSP helper loaded, then our
// table with its nat base chains, the jump of mesh traffic addressed to the
// node into the rules chain, and the masquerading of what it translated;
// then IPv4 forwarding on, its value kept. The nftables service is never
// touched. What fails is logged at error level and given to every forward
// by rule as its problem.
void CheckNFTSetup();
// When the agent stops: relays stopped, our table deleted, IPv4 forwarding
// put back unless the relay host still uses it. Later rebuilds do nothing.
void TeardownForwarding();

// ---------------------------------------------------------------- internet monitor (monitor.cpp)

// The internet monitor pings an outside address every PollTime seconds; when
// ErrorLimit pings have failed it has the smart plug in front of the modem
// switch off, wait OffTime seconds and switch on by itself, then waits
// BootTime seconds for the modem. Settings and history live in the two
// monitor files (emodels), read afresh on every use.

// The address a bad target entered on the monitor page is replaced by:
// KALVESTA_MONITOR_FALLBACK, default "1.1.1.1".
std::string MonitorFallbackTarget();

// A history line's time stamp: local "2024/08/13 08:19:05" (the time's own zone).
std::string MonitorTimeStamp(const util::Time& t);
// Adds "<stamp>: <text>"; a history of more than 10 lines is first cut to
// its newest 10, so it holds at most 11.
void AddHistoryLine(emodels::MonitorLog& log, std::string_view stamp, std::string_view text);
// A URL query component: blank as "+", other bytes but letters, digits and
// -_.~ as %XX (";" as %3B).
std::string QueryEscape(std::string_view text);
// The plug's web command: http://PLUG/cm?cmnd=COMMAND, the command a query component.
std::string TasmotaPath(std::string_view command);

// Where the smart plug is reached.
struct PlugAddress {
  std::string host;  // an IP address (IPv6 without brackets) or a host name
  int port = 80;
  bool operator==(const PlugAddress&) const = default;
};
// The smart plug's address as the monitor page takes it: an IPv4 or IPv6
// address or a host name, optionally with ":port" (1-65535; an IPv6 address
// with a port in brackets, "[fd00::5]:8080"). Anything else is refused with
// the reason; the monitor never sends to such an address.
util::Result<PlugAddress> ParsePlugAddress(std::string_view text);

// One "ping -c 1" of the address; true when it exits 0. Addresses starting
// with "-" are refused (no option injection).
bool Ping(const std::string& address);

// Waits for the time unless the stop is requested first, which ends the wait at once.
void SleepUnlessStopped(std::chrono::seconds time, std::stop_token stop);

struct MonitorOptions {
  std::string config_path = emodels::MonitorConfigFile();
  std::string log_path = emodels::MonitorLogFile();
  std::function<bool(const std::string& address)> ping = Ping;
  // Every wait of the monitor goes through here, so tests shorten them.
  std::function<void(std::chrono::seconds, std::stop_token)> sleep = SleepUnlessStopped;
  // Monitor.Auto of the edge configuration, read once at start-up.
  std::function<bool()> auto_start;
  std::chrono::seconds startup_wait{10};
  // A plug that accepts the connection but never answers must not hold the
  // monitor (or a page) forever: each plug request ends after this time.
  std::chrono::milliseconds plug_timeout{10000};
};

// The single monitor of the process: stopped, or running one loop on its own
// thread with its own stop signal.
class MonitorInst {
 public:
  explicit MonitorInst(MonitorOptions options = {});
  ~MonitorInst();  // stops the loop and waits for it
  MonitorInst(const MonitorInst&) = delete;
  MonitorInst& operator=(const MonitorInst&) = delete;

  bool Running() const;
  util::Time LastScan() const;  // when the current loop started

  // Waits startup_wait, then starts the loop when auto_start says so. The
  // destructor ends the wait and waits for Startup to return.
  void Startup();
  // Start (a running loop is stopped first and never revived) or stop.
  void ManageMonitor(bool start);

  // The watching loop, until the stop is requested (a stop also ends a wait at once).
  void MonitorNetwork(std::stop_token stop);
  // Sends the power cycle; the failure count is reset whether or not the plug answered.
  void RebootSmartPlug();
  // Sets "PowerOnState 1" on the plug; true when it accepted.
  bool SmartPlugProgram();
  // Whether the plug's PowerOnState is 1.
  bool SmartPlugOkay();

  const MonitorOptions& Options() const { return options_; }

 private:
  struct Loop;
  void Monitor(std::stop_token stop);
  void WatchOnce(std::stop_token stop);
  void PowerCycle(const emodels::MonitorConfig& settings, std::stop_token stop);
  // Records a plug that did not answer; false.
  bool RecordNoAnswer(const emodels::MonitorConfig& settings, emodels::MonitorLog& history, const std::string& stamp);
  void StopLocked();

  const MonitorOptions options_;
  mutable std::mutex mu_;
  bool running_ = false;
  util::Time last_scan_;
  std::vector<std::unique_ptr<Loop>> loops_;  // the current one last; older ones finishing
  std::stop_source lifetime_;                 // ends the start-up wait
  std::mutex startup_mu_;                     // held while Startup runs
};

// The process's monitor, on the configured files and Monitor.Auto.
MonitorInst& GetMonitorInst();
// The start-up task: "Starting Intenet Monitor...", then the process's monitor's Startup.
void MonitorStartup();

}  // namespace kv::elib
