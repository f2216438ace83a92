// The pure rules of the configuration download: the request body, the
// checked answer, and how servers and peers are derived from it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>

#include "config/config.h"
#include "daemon/daemon.h"
#include "logging/logging.h"

namespace kv::daemon {
namespace {

using nlohmann::json;

std::string_view JSONTypeName(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a flag";
    case json::value_t::string: return "a text";
    case json::value_t::array: return "a list";
    case json::value_t::object: return "an object";
    default: return "a number";
  }
}

// Reads typed keys of one object, remembering the first fault.
class Reader {
 public:
  Reader(const json& object, std::string where) : object_(object), where_(std::move(where)) {}

  std::string Text(const char* key) {
    const auto it = object_.find(key);
    if (it == object_.end()) return Fault(fmt::format("{}\"{}\" is missing", where_, key)), std::string();
    if (!it->is_string()) return Fault(fmt::format("{}\"{}\" is {}, not a text", where_, key, JSONTypeName(*it))), "";
    return it->get<std::string>();
  }
  // Optional texts: absent is empty, another type is a fault.
  std::string OptionalText(const char* key) { return object_.contains(key) ? Text(key) : std::string(); }
  // The flag true or the text "true"; anything else is false.
  bool TrueFlag(const char* key) const {
    const auto it = object_.find(key);
    if (it == object_.end()) return false;
    return (it->is_boolean() && it->get<bool>()) || (it->is_string() && it->get<std::string>() == "true");
  }
  const json* ObjectList(const char* key) {
    const auto it = object_.find(key);
    if (it == object_.end()) return Fault(fmt::format("{}\"{}\" is missing", where_, key)), nullptr;
    if (!it->is_array()) return Fault(fmt::format("{}\"{}\" is {}, not a list", where_, key, JSONTypeName(*it))), nullptr;
    for (const auto& item : *it)
      if (!item.is_object())
        return Fault(fmt::format("{}\"{}\" holds {}, not an object", where_, key, JSONTypeName(item))), nullptr;
    return &*it;
  }
  void Fault(std::string text) {
    if (!fault_) fault_ = std::move(text);
  }
  const std::optional<std::string>& fault() const { return fault_; }

 private:
  const json& object_;
  std::string where_;
  std::optional<std::string> fault_;
};

models::Peer ReadServer(const json& entry, Reader& faults, size_t index) {
  Reader r(entry, fmt::format("server {}: ", index));
  models::Peer p;
  p.Name = r.Text("Name");
  p.Description = r.Text("Description");
  p.NodeID = r.Text("NodeID");
  p.PrivateDNS = r.Text("PrivateDNS");
  p.MACs = r.Text("MACs");
  p.Endpoint = r.Text("Endpoint");
  p.SecureIP = r.Text("SecureIP");
  p.PublicKey = r.Text("PublicKey");
  p.AllowedIPs = r.Text("AllowedIPs");
  p.PersistentKeepalive = r.Text("Keepalive");
  if (r.fault()) faults.Fault(*r.fault());
  return p;
}

PeerEntry ReadPeer(const json& entry, Reader& faults, size_t index) {
  Reader r(entry, fmt::format("peer {}: ", index));
  PeerEntry e;
  models::Peer& p = e.peer;
  p.Name = r.Text("Name");
  p.Description = r.Text("Description");
  p.NodeID = r.Text("NodeID");
  p.PrivateDNS = r.Text("PrivateDNS");
  p.MACs = r.OptionalText("MACs");
  p.GUID = r.OptionalText("GUID");
  p.RelayHost = r.TrueFlag("Relay");
  p.ACL = r.OptionalText("ACL");
  p.SecureIP = r.Text("SecureIP");
  p.LocalIP = r.Text("LocalIP");
  p.LocalEndpoint = r.Text("LocalEndpoint");
  p.PublicEndpoint = r.Text("PublicEndpoint");
  p.Endpoint = r.Text("Endpoint");
  p.PublicKey = r.Text("PublicKey");
  p.PersistentKeepalive = r.Text("Keepalive");
  e.allowed_ips = r.Text("AllowedIPs");
  if (const auto it = entry.find("LastHandshake"); it != entry.end() && it->is_string())
    e.last_handshake = it->get<std::string>();
  if (r.fault()) faults.Fault(*r.fault());
  return e;
}

void ReadNodeSettings(Reader& r, DownloadResponse& out) {
  out.secure_ip = r.Text("Wireguard.SecureIP");
  out.dns = r.Text("Wireguard.DNS");
  out.private_dns = r.Text("Wireguard.PrivateDNS");
  out.public_dns = r.Text("Wireguard.PublicDNS");
  out.public_ip = r.Text("Wireguard.PublicIP");
  out.allowed_ips = r.Text("Wireguard.AllowedIPs");
  out.network = r.Text("Wireguard.Network");
  out.relay = r.TrueFlag("Wireguard.Relay");
  out.remote_gateway = r.Text("Wireguard.RemoteGateway");
}

// The ":port" part of "address:port" (up to a further ":"), or nothing.
std::optional<std::string_view> PortOf(std::string_view endpoint) {
  const size_t colon = endpoint.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = endpoint.substr(colon + 1);
  return rest.substr(0, rest.find(':'));
}

// Decimal digits only: no sign, which the number reader would take.
int ParseDigits(std::string_view text, bool& ok) {
  int value = 0;
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  ok = ok && digits && ec == std::errc() && end == text.data() + text.size();
  return value;
}

// A text for the server: the body must be UTF-8, and the node's own texts
// may hold other bytes that came in before they were checked.
std::string Utf8(std::string_view text) { return models::ToUtf8(text); }

// Deeper than any answer of the server: a value is kept as its JSON text,
// whose writer recurses once per level.
constexpr int kMaxAnswerDepth = 64;

}  // namespace

bool WithinAliveWindow(const util::Time& handshake, const util::Time& now) {
  return !handshake.IsZero() && now.SecondsSince(handshake) <= kAliveWindowSeconds;
}

nlohmann::json DownloadRequestBody(const models::Config& cfg, const LocalFacts& facts) {
  json body = json::object();  // ordered by key bytes
  body["AuthToken"] = Utf8(cfg.AuthToken);
  body["Build"] = Utf8(config::Build());
  body["Error"] = "";
  body["GUID"] = Utf8(cfg.GUID);
  body["Hostname"] = Utf8(facts.hostname);
  body["LocalEndpoint"] = Utf8(cfg.Wireguard.LocalEndpoint);
  body["LocalIP"] = Utf8(cfg.Wireguard.LocalIP);
  body["MACs"] = Utf8(fmt::format("{}", fmt::join(facts.macs, ",")));
  body["NodeType"] = Utf8(config::NodeType());
  body["Nodename"] = Utf8(cfg.NodeName);
  body["Platform"] = "linux amd64";
  body["PublicKey"] = Utf8(cfg.Wireguard.PublicKey);
  body["Username"] = Utf8(cfg.Username);
  body["Version"] = Utf8(config::Version());
  return body;
}

std::string JSONDecodeError(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
  if (i == body.size()) return "unexpected end of JSON input";
  const char c = body[i];
  const bool starts_value = c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
                            c == 'f' || c == 'n';
  if (!starts_value) return fmt::format("invalid character {:?} looking for beginning of value", c);
  auto parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return "invalid character in JSON input";
  return fmt::format("json: cannot unmarshal {} into an object", JSONTypeName(parsed));
}

util::Result<DownloadResponse> ParseDownloadResponse(std::string_view body, const nlohmann::json& request) {
  json answer = json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return util::Fail(JSONDecodeError(body));
  json merged = request;
  for (auto& [key, value] : answer.items()) merged[key] = std::move(value);

  Reader r(merged, "");
  DownloadResponse out;
  out.error = r.Text("Error");
  if (r.fault()) return util::Fail("invalid response: " + *r.fault());
  if (!out.error.empty()) return out;
  out.account_id = r.Text("AccountID");
  out.auth_token = r.Text("AuthToken");
  if (const auto it = merged.find("Plan"); it != merged.end() && it->is_string()) out.plan = it->get<std::string>();
  out.node_id = r.Text("NodeID");
  if (!out.node_id.empty()) ReadNodeSettings(r, out);
  if (const json* servers = r.ObjectList("Wireguard.Servers"))
    for (size_t i = 0; i < servers->size(); ++i) out.servers.push_back(ReadServer((*servers)[i], r, i));
  if (const json* peers = r.ObjectList("Wireguard.Peers"))
    for (size_t i = 0; i < peers->size(); ++i) out.peers.push_back(ReadPeer((*peers)[i], r, i));
  if (r.fault()) return util::Fail("invalid response: " + *r.fault());
  return out;
}

void ApplyDownloadSettings(models::Config& cfg, const DownloadResponse& response) {
  cfg.AccountID = response.account_id;
  cfg.AuthToken = response.auth_token;
  cfg.Plan = response.plan;
  if (response.node_id.empty()) return;
  cfg.NodeID = response.node_id;
  models::Wireguard& wg = cfg.Wireguard;
  wg.Name = response.node_id;
  wg.SecureIP = response.secure_ip;
  wg.DNS = response.dns;
  wg.PrivateDNS = response.private_dns;
  wg.PublicDNS = response.public_dns;
  wg.PublicIP = response.public_ip;
  wg.AllowedIPs = response.allowed_ips;
  wg.Network = response.network;
  wg.RelayHost = response.relay;
  wg.RemoteGateway = response.remote_gateway;
}

std::vector<models::Peer> BuildServers(const DownloadResponse& response, const models::WgPeerMap& stats,
                                       const util::Time& now) {
  std::vector<models::Peer> servers;
  for (models::Peer server : response.servers) {
    logging::Trace("sync - adding server {}", server.Name);
    if (const auto it = stats.find(server.PublicKey); it != stats.end() && !it->second.LastHandshakeTime.IsZero()) {
      server.LastHandshake = it->second.LastHandshakeTime;
      server.IsAlive = server.IsContact = WithinAliveWindow(server.LastHandshake, now);
      server.LastContact = now;
    }
    servers.push_back(std::move(server));
  }
  return servers;
}

std::vector<models::Peer> BuildPeers(const DownloadResponse& response, const models::WgPeerMap& stats,
                                     const std::vector<models::Relay>& relays, const std::string& own_network,
                                     const util::Time& now) {
  std::vector<models::Peer> peers;
  for (const PeerEntry& entry : response.peers) {
    models::Peer peer = entry.peer;
    logging::Trace("sync - adding peer {}", peer.Name);
    if (entry.last_handshake) {
      if (auto t = ParseHubHandshake(*entry.last_handshake)) peer.LastHandshakeHub = *t;
      else logging::Warn("Error parsing time: {}", t.error().msg);
    }
    if (const auto it = stats.find(peer.PublicKey); it != stats.end() && !it->second.LastHandshakeTime.IsZero()) {
      peer.LastHandshake = it->second.LastHandshakeTime;
      peer.IsAlive = WithinAliveWindow(peer.LastHandshake, now);
    }
    peer.IsAliveHub = WithinAliveWindow(peer.LastHandshakeHub, now);
    std::vector<std::string> networks{entry.allowed_ips};
    for (const models::Relay& relay : relays)
      if (relay.Node == peer.PrivateDNS && relay.Active) networks.push_back(relay.Subnet);
    if (peer.RelayHost) networks.push_back(own_network);
    // Traffic to a peer only the hub can reach goes the hub's way.
    if (peer.IsAliveHub && !peer.IsAlive) {
      peer.AllowedIPs.clear();
    } else {
      peer.AllowedIPs = fmt::format("{}", fmt::join(networks, ","));
    }
    peers.push_back(std::move(peer));
  }
  return peers;
}

void ApplyReachability(std::vector<models::Peer>& peers, const netwk::ReachableMaps& maps, const util::Time& now) {
  for (models::Peer& peer : peers) {
    const auto reachable = maps.reachable.find(peer.PublicKey);
    const auto local = maps.local.find(peer.PublicKey);
    peer.IsContact = reachable != maps.reachable.end() && reachable->second;
    peer.IsLocal = local != maps.local.end() && local->second;
    if (peer.IsContact) peer.LastContact = now;
    if (!peer.IsLocal) continue;
    if (!peer.LocalEndpoint.empty()) {
      peer.Endpoint = peer.LocalEndpoint;
    } else if (!peer.PublicEndpoint.empty()) {
      // A public endpoint without a port leaves the server's endpoint.
      if (const auto port = PortOf(peer.PublicEndpoint)) peer.Endpoint = peer.LocalIP + ":" + std::string(*port);
    }
  }
}

util::Result<util::Time> ParseHubHandshake(std::string_view text) {
  const auto fail = [&] {
    return util::Fail(fmt::format("parsing time {:?} as \"2006-01-02 15:04:05.999999999 -0700 MST\"", text));
  };
  // date, clock, zone offset, zone name
  const auto fields = util::SplitFields(text);
  if (fields.size() != 4 || fields[0].size() != 10 || fields[2].size() != 5) return fail();
  const std::string_view date = fields[0], clock = fields[1], zone = fields[2];
  if (date[4] != '-' || date[7] != '-' || clock.size() < 8 || clock[2] != ':' || clock[5] != ':') return fail();
  bool ok = true;
  const int year = ParseDigits(date.substr(0, 4), ok), month = ParseDigits(date.substr(5, 2), ok),
            day = ParseDigits(date.substr(8, 2), ok);
  const int hour = ParseDigits(clock.substr(0, 2), ok), minute = ParseDigits(clock.substr(3, 2), ok),
            second = ParseDigits(clock.substr(6, 2), ok);
  int32_t nsec = 0;
  if (clock.size() > 8) {
    const std::string_view frac = clock.substr(9);
    if (clock[8] != '.' || frac.empty() || frac.size() > 9) return fail();
    nsec = ParseDigits(frac, ok);
    for (size_t i = frac.size(); i < 9; ++i) nsec *= 10;
  }
  if ((zone[0] != '+' && zone[0] != '-')) return fail();
  const int zh = ParseDigits(zone.substr(1, 2), ok), zm = ParseDigits(zone.substr(3, 2), ok);
  if (!ok || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59 || zh > 23 ||
      zm > 59)
    return fail();
  const int32_t offset = (zone[0] == '-' ? -1 : 1) * (zh * 3600 + zm * 60);
  auto utc = util::Time::ParseRFC3339(
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", year, month, day, hour, minute, second));
  if (!utc) return fail();
  return util::Time::FromUnix(utc->unix_sec - offset, nsec, offset);
}

nlohmann::json ValueMapToJSON(const common::ValueMap& map) {
  json out = json::object();
  for (const auto& [name, value] : map) {
    const std::string key = Utf8(name);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) out[key] = nullptr;
          else if constexpr (std::is_same_v<T, std::string>) out[key] = Utf8(v);
          else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> || std::is_same_v<T, double>)
            out[key] = v;
          else if constexpr (std::is_same_v<T, util::Time>) out[key] = v.RFC3339();
          else if constexpr (models::Record<T>) out[key] = json::parse(models::ToJSON(v));
          else out[key] = nullptr;  // lists and maps of records never travel to the server
        },
        value);
  }
  return out;
}

util::Result<common::ValueMap> JSONObjectToValueMap(std::string_view body) {
  bool too_deep = false;
  const json::parser_callback_t depth_limit = [&](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxAnswerDepth)
      too_deep = true;
    return !too_deep;  // the rest is dropped unbuilt
  };
  json parsed = json::parse(body, depth_limit, false);
  if (too_deep) return util::Fail(fmt::format("json: the answer nests deeper than {} levels", kMaxAnswerDepth));
  if (parsed.is_discarded() || !parsed.is_object()) return util::Fail(JSONDecodeError(body));
  common::ValueMap map;
  for (const auto& [key, value] : parsed.items()) {
    if (value.is_string()) map[key] = value.get<std::string>();
    else if (value.is_boolean()) map[key] = value.get<bool>();
    else if (value.is_number_integer()) map[key] = value.get<int64_t>();
    else if (value.is_number()) map[key] = value.get<double>();
    else if (value.is_null()) map[key] = std::monostate{};
    else map[key] = value.dump();
  }
  return map;
}

}  // namespace kv::daemon
