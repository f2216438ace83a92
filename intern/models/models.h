// The node's records: the persisted configuration and its holder, the five
// status words and the agent snapshot, with their JSON forms.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/util.h"

namespace kv::models {

using util::Time;

// ---------------------------------------------------------------- records
// Value types: a copy is a deep copy. Field names are the JSON keys, and
// Fields<T>::Visit lists them in file order for every encoder and decoder.

struct Relay {
  std::string Node;    // PrivateDNS of the relay host
  std::string Dest;
  std::string Subnet;  // CIDR
  bool Active = false;
  bool operator==(const Relay&) const = default;
};

struct Peer {
  std::string Name, Description, NodeID, GUID, PrivateDNS, Macaddress, MACs, PublicKey, SecureIP,
      LocalIP, LocalEndpoint, PublicEndpoint, Endpoint, AllowedIPs, ACL;
  bool RelayHost = false;
  std::string PersistentKeepalive;
  Time LastHandshake, LastHandshakeHub, LastConnecting;
  bool IsAlive = false, IsAliveHub = false, IsLocal = false, IsContact = false;
  Time LastContact;
  bool operator==(const Peer&) const = default;
};

struct Wireguard {
  std::string Name, Interface, SecureIP, LocalIP, LocalEndpoint, ListenPort, Macaddress, MACs,
      PrivateKey, PublicKey, DNS, PrivateDNS, PublicDNS, AllowedIPs, Network;
  bool RelayHost = false;
  std::vector<Relay> Relays;
  std::string RemoteGateway, PublicIP;
  std::vector<Peer> Servers;
  std::vector<Peer> Peers;
  bool operator==(const Wireguard&) const = default;
};

struct Config {
  std::string Username, AuthToken;
  bool Authenticated = false;
  std::string AccountID, Plan, GUID, NodeName, NodeID, ConfigServer;
  bool AutoStart = false;
  int64_t SyncInterval = 0;
  std::string LogLevel, Version, Build, Updated;
  ::kv::models::Wireguard Wireguard;
  bool operator==(const Config&) const = default;
};

struct Credentials {
  std::string Username, Password;
  bool operator==(const Credentials&) const = default;
};

// The WireGuard device's statistics of one peer. Keys are standard Base64,
// the endpoint "address:port" (empty when none), the keep-alive interval in
// nanoseconds (zero when off).
struct WgPeer {
  std::string PublicKey, PresharedKey, Endpoint;
  int64_t PersistentKeepaliveInterval = 0;
  Time LastHandshakeTime;
  int64_t ReceiveBytes = 0, TransmitBytes = 0;
  std::vector<std::string> AllowedIPs;
  int64_t ProtocolVersion = 0;
  bool operator==(const WgPeer&) const = default;
};
using WgPeerMap = std::map<std::string, WgPeer>;

// The five status words; JSON keys are lower case.
struct AppState {
  std::string Internet = "Unknown", Service = "Unknown", Agent = "Unknown", Tunnel = "Unknown",
              Sync = "Unknown";
  bool operator==(const AppState&) const = default;
};

struct AgentState {
  bool Authenticated = false;
  std::string AuthToken;
  ::kv::models::AppState AppState;
  std::vector<Peer> Peers;
  WgPeerMap WgPeers;
  std::vector<Peer> Servers;
  ::kv::models::Config Config;
  std::string Test;
  bool operator==(const AgentState&) const = default;
};

// The edge web site's login state, kept in its session.
struct Auth {
  std::string Username;  // lower case
  bool IsAuth = false, IsAdmin = false;
  bool operator==(const Auth&) const = default;
};

template <class T>
struct Fields;  // Visit(record, visitor): visitor(key, field) in order

template <class T>
concept Record = requires { Fields<std::remove_const_t<T>>::kName; };

template <>
struct Fields<Relay> {
  static constexpr const char* kName = "Relay";
  template <class R, class V>
  static void Visit(R& r, V&& v) {
    v("Node", r.Node), v("Dest", r.Dest), v("Subnet", r.Subnet), v("Active", r.Active);
  }
};

template <>
struct Fields<Peer> {
  static constexpr const char* kName = "Peer";
  template <class R, class V>
  static void Visit(R& p, V&& v) {
    v("Name", p.Name), v("Description", p.Description), v("NodeID", p.NodeID), v("GUID", p.GUID),
        v("PrivateDNS", p.PrivateDNS), v("Macaddress", p.Macaddress), v("MACs", p.MACs),
        v("PublicKey", p.PublicKey), v("SecureIP", p.SecureIP), v("LocalIP", p.LocalIP),
        v("LocalEndpoint", p.LocalEndpoint), v("PublicEndpoint", p.PublicEndpoint),
        v("Endpoint", p.Endpoint), v("AllowedIPs", p.AllowedIPs), v("ACL", p.ACL),
        v("RelayHost", p.RelayHost), v("PersistentKeepalive", p.PersistentKeepalive),
        v("LastHandshake", p.LastHandshake), v("LastHandshakeHub", p.LastHandshakeHub),
        v("LastConnecting", p.LastConnecting), v("IsAlive", p.IsAlive), v("IsAliveHub", p.IsAliveHub),
        v("IsLocal", p.IsLocal), v("IsContact", p.IsContact), v("LastContact", p.LastContact);
  }
};

template <>
struct Fields<Wireguard> {
  static constexpr const char* kName = "Wireguard";
  template <class R, class V>
  static void Visit(R& w, V&& v) {
    v("Name", w.Name), v("Interface", w.Interface), v("SecureIP", w.SecureIP), v("LocalIP", w.LocalIP),
        v("LocalEndpoint", w.LocalEndpoint), v("ListenPort", w.ListenPort),
        v("Macaddress", w.Macaddress), v("MACs", w.MACs), v("PrivateKey", w.PrivateKey),
        v("PublicKey", w.PublicKey), v("DNS", w.DNS), v("PrivateDNS", w.PrivateDNS),
        v("PublicDNS", w.PublicDNS), v("AllowedIPs", w.AllowedIPs), v("Network", w.Network),
        v("RelayHost", w.RelayHost), v("Relays", w.Relays), v("RemoteGateway", w.RemoteGateway),
        v("PublicIP", w.PublicIP), v("Servers", w.Servers), v("Peers", w.Peers);
  }
};

template <>
struct Fields<Config> {
  static constexpr const char* kName = "Config";
  template <class R, class V>
  static void Visit(R& c, V&& v) {
    v("Username", c.Username), v("AuthToken", c.AuthToken), v("Authenticated", c.Authenticated),
        v("AccountID", c.AccountID), v("Plan", c.Plan), v("GUID", c.GUID), v("NodeName", c.NodeName),
        v("NodeID", c.NodeID), v("ConfigServer", c.ConfigServer), v("AutoStart", c.AutoStart),
        v("SyncInterval", c.SyncInterval), v("LogLevel", c.LogLevel), v("Version", c.Version),
        v("Build", c.Build), v("Updated", c.Updated), v("Wireguard", c.Wireguard);
  }
};

template <>
struct Fields<Credentials> {
  static constexpr const char* kName = "Credentials";
  template <class R, class V>
  static void Visit(R& c, V&& v) {
    v("Username", c.Username), v("Password", c.Password);
  }
};

template <>
struct Fields<WgPeer> {
  static constexpr const char* kName = "WgPeer";
  template <class R, class V>
  static void Visit(R& p, V&& v) {
    v("PublicKey", p.PublicKey), v("PresharedKey", p.PresharedKey), v("Endpoint", p.Endpoint),
        v("PersistentKeepaliveInterval", p.PersistentKeepaliveInterval),
        v("LastHandshakeTime", p.LastHandshakeTime), v("ReceiveBytes", p.ReceiveBytes),
        v("TransmitBytes", p.TransmitBytes), v("AllowedIPs", p.AllowedIPs),
        v("ProtocolVersion", p.ProtocolVersion);
  }
};

template <>
struct Fields<AppState> {
  static constexpr const char* kName = "AppState";
  template <class R, class V>
  static void Visit(R& s, V&& v) {
    v("internet", s.Internet), v("service", s.Service), v("agent", s.Agent), v("tunnel", s.Tunnel),
        v("sync", s.Sync);
  }
};

template <>
struct Fields<AgentState> {
  static constexpr const char* kName = "AgentState";
  template <class R, class V>
  static void Visit(R& s, V&& v) {
    v("Authenticated", s.Authenticated), v("AuthToken", s.AuthToken), v("AppState", s.AppState),
        v("Peers", s.Peers), v("WgPeers", s.WgPeers), v("Servers", s.Servers), v("Config", s.Config),
        v("Test", s.Test);
  }
};

template <>
struct Fields<Auth> {
  static constexpr const char* kName = "Auth";
  template <class R, class V>
  static void Visit(R& a, V&& v) {
    v("Username", a.Username), v("IsAuth", a.IsAuth), v("IsAdmin", a.IsAdmin);
  }
};

// ---------------------------------------------------------------- JSON

enum class Indent { Compact, TwoBlanks };

// Empty lists are written as null, empty maps as {}, times in RFC 3339.
template <Record T>
std::string ToJSON(const T& record, Indent indent = Indent::Compact);

// Lays a JSON object over the record: keys present replace the field, keys
// missing leave it, unknown keys are ignored, null empties a list. A field of
// the wrong type is left as it was while the others are still laid over; the
// first such mismatch is returned as the error. Invalid JSON changes nothing.
template <Record T>
util::Status DecodeOver(T& record, std::string_view json);

// Every text in a JSON form is UTF-8. The writer puts one U+FFFD for each
// piece of a text that is not (as the Unicode standard recommends), so a
// record always saves to a file that loads; texts taken from outside are
// checked where they come in and refused when they are not UTF-8.
bool IsUtf8(std::string_view text);
std::string ToUtf8(std::string_view text);
// The first text field of the record, nested records and lists included,
// that is not UTF-8, as "Relay.Node"; empty when there is none.
template <Record T>
std::string FirstNonUtf8Field(const T& record);

// ---------------------------------------------------------------- keys

struct KeyPair {
  std::string private_key, public_key;  // standard Base64 of 32 bytes
};
// A clamped Curve25519 private key from the secure random source.
KeyPair GenerateKeyPair();
util::Result<std::string> PublicKeyFromPrivate(std::string_view private_key_base64);

// ---------------------------------------------------------------- configuration

// A fresh record: new key pair, machine GUID, link-local SecureIP, port
// "51820", AutoStart, SyncInterval 60, LogLevel "info", default ConfigServer.
Config NewConfig();
// The same with a given machine identity instead of GetUUID().
Config NewConfigWithGUID(std::string guid);

// Repairs files of older releases where "LogLevel" was not a text: returns
// the (possibly re-encoded) bytes and whether they changed.
std::pair<std::string, bool> CheckConfigFile(std::string_view bytes);

// The holder of the live record and its snapshot. The store lock guards the
// live record and the file; the snapshot lock guards the snapshot and is only
// ever taken alone or inside the store lock.
// The running agent's copy of the configuration (which carries no secrets),
// or nothing when no agent answers.
using AgentConfigSource = std::function<std::optional<Config>()>;

// Why a holder has no record: the file is missing.
inline constexpr std::string_view kNotConfigured = "not configured yet";

class ConfigManager {
 public:
  using Factory = std::function<Config()>;

  // Loads the file. Without an agent source (the agent itself) a missing
  // file is created from make_new() and a broken one kept aside and
  // replaced. With one (every other process) the file is never created,
  // mended or replaced: a file missing or broken while an agent answers
  // gives the agent's copy, which is never saved, so the node keeps its
  // identity; without an agent the holder has no record (Unconfigured())
  // until CreateIfMissing. Such a holder never calls make_new() before
  // then: a fresh record also writes the machine identity file.
  explicit ConfigManager(std::string path, Factory make_new = NewConfig, AgentConfigSource agent_copy = {});

  // The live record, at a fixed address for the holder's life; callers hold
  // StoreMutex() around every read and change through it.
  Config* GetConfigInstance();
  Config* GetConfigInstanceClient() { return GetConfigInstance(); }
  // A deep copy of the snapshot; never waits for a writer of the store.
  Config GetConfigCopy() const;
  // A deep copy of the live record, under the store lock for reading.
  Config GetConfigCopyClient() const;
  // True when the record is the running agent's copy: saving is refused.
  bool Borrowed() const;
  // Takes the running agent's copy as the record, as the constructor does
  // for a file it cannot load.
  void Borrow(Config agent_copy);
  // Why the holder has no record, when it has none: kNotConfigured for a
  // missing file, else why the file could not be loaded. The record is then
  // empty and saving is refused.
  std::optional<util::Error> Unconfigured() const;
  // For the words that set a node up or change its configuration: a holder
  // without a record makes a fresh one and writes it, as the agent would
  // (a broken file is kept aside first). Nothing happens when the holder has
  // a record; a file that exists but cannot be read stays as it is.
  util::Status CreateIfMissing();

  util::Status Load();
  util::Status LoadWhileLocked();
  util::Status Save();
  util::Status SaveWhileLocked();

  std::shared_mutex& StoreMutex() { return store_mu_; }
  const std::string& Path() const { return path_; }

 private:
  void UpdateSnapshot();
  util::Status CreateOrKeepFile(const util::Error& load_error);
  util::Error WhyUnloaded(const util::Error& load_error) const;

  std::string path_;
  Factory make_new_;
  bool makes_files_ = true;  // the agent's holder; fixed in the constructor
  mutable std::shared_mutex store_mu_;
  mutable std::shared_mutex snapshot_mu_;
  Config instance_;
  Config instance_copy_;
  bool borrowed_ = false;
  std::optional<util::Error> unconfigured_;
};

// Called before the holder's first use by a process that is not the agent:
// where its configuration comes from when the file is missing or broken.
void SetAgentConfigSource(AgentConfigSource source);

// The process's one holder on /etc/kalvesta/config.json, made on first use.
ConfigManager& GetConfigManager();
ConfigManager& GetConfigManagerClient();

// ---------------------------------------------------------------- status words

class AppStateManager {
 public:
  AppState GetState() const;
  std::string GetInternet() const;
  std::string GetService() const;
  std::string GetAgent() const;
  std::string GetTunnel() const;
  std::string GetSync() const;
  void SetInternet(std::string word);
  void SetService(std::string word);
  void SetAgent(std::string word);
  void SetTunnel(std::string word);
  void SetSync(std::string word);

 private:
  std::string Get(std::string AppState::*word) const;
  void Set(std::string AppState::*word, std::string value);

  mutable std::shared_mutex as_mu_;
  AppState instance_;
};

// The process's one manager, every word "Unknown" at first.
AppStateManager& GetAppStateManager();

}  // namespace kv::models
