// The relay list of the process's configuration record: editing it, turning
// destinations into subnets, switching records on and off, and the status
// display of the relay host.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "client/client.h"
#include "logging/logging.h"
#include "relay/detail.h"
#include "relay/relay.h"
#include "wireguard/wireguard.h"

namespace kv::relay {

// ---------------------------------------------------------------- shared context

namespace {

struct Context {
  std::mutex mu;
  models::ConfigManager* config = nullptr;
  sharedinterface::ClientInterface* rpc = nullptr;
  std::ostream* out = nullptr;
};

Context& Ctx() {
  static Context ctx;
  return ctx;
}

}  // namespace

namespace detail {

models::ConfigManager& Config() {
  std::lock_guard lock(Ctx().mu);
  return Ctx().config != nullptr ? *Ctx().config : models::GetConfigManagerClient();
}

sharedinterface::ClientInterface* Rpc() {
  std::lock_guard lock(Ctx().mu);
  return Ctx().rpc;
}

std::ostream& Out() {
  std::lock_guard lock(Ctx().mu);
  return Ctx().out != nullptr ? *Ctx().out : std::cout;
}

}  // namespace detail

void Init(models::ConfigManager& config, sharedinterface::ClientInterface& rpc, std::ostream& out) {
  std::lock_guard lock(Ctx().mu);
  Ctx().config = &config;
  Ctx().rpc = &rpc;
  Ctx().out = &out;
}

namespace {

constexpr std::string_view kAllDestinations = "all";
constexpr std::string_view kDefaultSubnet = "0.0.0.0/0";

// ---------------------------------------------------------------- address texts

// AF_INET or AF_INET6 for an address literal, nothing otherwise.
std::optional<int> AddressFamily(const std::string& text) {
  in6_addr buf{};
  if (inet_pton(AF_INET, text.c_str(), &buf) == 1) return AF_INET;
  if (inet_pton(AF_INET6, text.c_str(), &buf) == 1) return AF_INET6;
  return std::nullopt;
}

// address/prefix with a prefix that fits the address.
bool IsSubnet(const std::string& text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string::npos) return false;
  const auto family = AddressFamily(text.substr(0, slash));
  const std::string_view prefix = std::string_view(text).substr(slash + 1);
  if (!family || prefix.empty() || prefix.size() > 3) return false;
  if (!std::ranges::all_of(prefix, [](unsigned char c) { return std::isdigit(c) != 0; })) return false;
  return std::stoi(std::string(prefix)) <= (*family == AF_INET ? 32 : 128);
}

// ---------------------------------------------------------------- URLs

bool IsSchemeChar(unsigned char c) { return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.'; }

bool IsHostChar(unsigned char c) {
  constexpr std::string_view kOther = "-._~!$&'()*+,;=:";
  return std::isalnum(c) != 0 || kOther.find(static_cast<char>(c)) != std::string_view::npos;
}

// The host of an authority ("user@host:port"), without port or brackets;
// nothing when the authority is malformed.
std::optional<std::string> HostOfAuthority(std::string_view authority) {
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    port = after.empty() ? after : after.substr(1);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!std::ranges::all_of(host, IsHostChar)) return std::nullopt;
  } else if (!std::ranges::all_of(host, IsHostChar)) {
    return std::nullopt;
  }
  if (!std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c) != 0; })) return std::nullopt;
  return std::string(host);
}

// The host (without port) of a text that is an absolute URL or an absolute
// path; nothing for any other text. Address and subnet literals are never
// read as URLs, although "fe80::1" has the shape of a scheme and a rest.
std::optional<std::string> URLHost(const std::string& text) {
  if (text.empty() || AddressFamily(text) || IsSubnet(text)) return std::nullopt;
  if (std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return std::nullopt;
  if (text.front() == '/') return std::string();  // an absolute path names no host
  if (std::isalpha(static_cast<unsigned char>(text.front())) == 0) return std::nullopt;
  const size_t colon = text.find(':');
  if (colon == std::string::npos ||
      !std::all_of(text.begin() + 1, text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return IsSchemeChar(static_cast<unsigned char>(c));
      })) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(text).substr(colon + 1);
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//")) return std::string();  // "scheme:rest" without authority
  rest.remove_prefix(2);
  return HostOfAuthority(rest.substr(0, rest.find('/')));
}

// ---------------------------------------------------------------- host names

// Letters, digits, "-" and "_" in dot-separated labels: anything else is
// refused before it can reach a resolver.
bool IsHostName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  for (std::string_view label : util::Split(name, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::ranges::all_of(label, [](unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '_'; })) {
      return false;
    }
  }
  return true;
}

// Every IPv4 address of the name as "/32" subnets, in the resolver's order.
util::Result<std::vector<std::string>> ResolveIPv4(const std::string& name) {
  if (!IsHostName(name)) return util::Fail(fmt::format("lookup \"{}\": invalid host name", name));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one answer per address, not one per socket type
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? util::ErrnoText(errno) : gai_strerror(rc);
    return util::Fail(fmt::format("lookup {}: {}", name, why));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> answer(found, &freeaddrinfo);
  std::vector<std::string> subnets;
  for (const addrinfo* a = answer.get(); a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    subnets.push_back(std::string(text) + "/32");
  }
  return subnets;
}

// ---------------------------------------------------------------- the agent

util::Status SendRelays(const std::vector<models::Relay>& relays) {
  sharedinterface::ClientInterface* rpc = detail::Rpc();
  if (rpc == nullptr) return util::Fail("no channel to the agent");
  return client::AgentClient(*rpc, detail::Config()).UpdateRelaysOnAgent(relays);
}

void StoreAndSend(const std::vector<models::Relay>& relays) {
  models::ConfigManager& config = detail::Config();
  {
    std::unique_lock lock(config.StoreMutex());
    config.GetConfigInstance()->Wireguard.Relays = relays;
  }
  if (auto sent = SendRelays(relays); !sent) logging::Debug("Failed to update relays on agent: {}", sent.error().msg);
}

std::set<std::string> RelayHosts(const std::vector<models::Peer>& peers) {
  std::set<std::string> hosts;
  for (const models::Peer& p : peers)
    if (p.RelayHost) hosts.insert(p.PrivateDNS);
  return hosts;
}

// The destination as it is stored: a URL's host, else the text as given.
std::string ReducedDestination(const std::string& dest) { return URLHost(dest).value_or(dest); }

// Appends a record per new subnet of each destination; subnets that already
// had a relay before this call are skipped with a warning.
void AppendDestinations(const std::string& node, const std::vector<std::string>& dests,
                        const std::set<std::string>& before, std::vector<models::Relay>& relays, std::ostream& out) {
  for (const std::string& raw : dests) {
    const std::string dest = ReducedDestination(raw);
    auto subnets = NameToSubnets32(dest);
    if (!subnets) {
      out << fmt::format("Error: {} is not a valid destination\n", dest);
      continue;
    }
    for (const std::string& subnet : *subnets) {
      if (before.contains(subnet)) {
        out << fmt::format("Warning: {} already has a relay\n", subnet);
        continue;
      }
      relays.push_back({.Node = node, .Dest = dest, .Subnet = subnet, .Active = true});
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- operations

void AddRelay(const std::string& node, const std::vector<std::string>& dests) {
  std::ostream& out = detail::Out();
  const models::Config cfg = detail::Config().GetConfigCopyClient();
  const std::vector<models::Relay>& current = cfg.Wireguard.Relays;

  std::set<std::string> before;
  for (const models::Relay& r : current) before.insert(r.Subnet);
  const std::string current_node = current.empty() ? std::string() : current.front().Node;
  const bool is_relay_host = RelayHosts(cfg.Wireguard.Peers).contains(node);
  out << fmt::format("{} {}\n", node, is_relay_host);

  std::vector<models::Relay> relays;
  if (node == "none" || node == "off") {
    out << "All relays have been deleted\n";
  } else if (!current_node.empty() && current_node != node) {
    out << fmt::format("Error: {} is already the relay node\n", current_node);
    relays = current;
  } else if (!is_relay_host) {
    out << fmt::format("Error: {} is not a valid relay node\n", node);
    return;
  } else if (dests.empty()) {
    out << "No relays to add\n";
    return;
  } else if (std::ranges::find(dests, kAllDestinations) != dests.end()) {
    // The whole-traffic relay starts switched off; RelayHostEnableClient turns it on.
    relays = {{.Node = node,
                .Dest = std::string(kAllDestinations),
                .Subnet = std::string(kDefaultSubnet),
                .Active = false}};
  } else {
    if (!before.contains(std::string(kDefaultSubnet))) relays = current;
    AppendDestinations(node, dests, before, relays, out);
  }
  StoreAndSend(relays);
}

util::Result<std::vector<std::string>> NameToSubnets32(const std::string& dest) {
  std::string text = util::TrimSpace(dest);
  if (text.empty()) return util::Fail("empty name");
  if (auto host = URLHost(text)) text = *host;
  if (IsSubnet(text)) return std::vector<std::string>{text};
  if (auto family = AddressFamily(text)) {
    if (*family == AF_INET6) return std::vector<std::string>{};
    return std::vector<std::string>{text + "/32"};
  }
  auto resolved = ResolveIPv4(text);
  if (!resolved) logging::Debug("Failed to resolve hostname: {}", resolved.error().msg);
  return resolved;
}

std::vector<std::string> GetAllAllowedIPs() { return wireguard::AllAllowedIPs(detail::Config().GetConfigCopyClient()); }

void RelayHostEnableClient(bool active, const std::string& node) {
  models::ConfigManager& config = detail::Config();
  std::vector<models::Relay> relays;
  {
    std::unique_lock lock(config.StoreMutex());
    std::vector<models::Relay>& live = config.GetConfigInstance()->Wireguard.Relays;
    if (live.empty()) {
      logging::Debug("No relays to update");
      return;
    }
    const std::string name = node.empty() ? live.front().Node : node;
    for (models::Relay& r : live)
      if (r.Node == name) r.Active = active;
    relays = live;
  }
  if (auto sent = SendRelays(relays); !sent) logging::Debug("Failed to update relays on agent: {}", sent.error().msg);
}

HostChange SetupRelay(bool on) {
  models::ConfigManager& config = detail::Config();
  {
    std::unique_lock lock(config.StoreMutex());
    config.GetConfigInstance()->Wireguard.RelayHost = on;
  }
  std::string untold;
  if (sharedinterface::ClientInterface* rpc = detail::Rpc(); rpc == nullptr) {
    untold = "no channel to the agent";
  } else if (auto sent = client::AgentClient(*rpc, config).UpdateRelayOnAgent(on); !sent) {
    untold = sent.error().msg;
  }
  if (!untold.empty()) logging::Debug("Failed to update relay on agent: {}", untold);
  HostChange change = on ? RelayEnableLinux() : RelayDisableLinux();
  if (change.done.empty() && change.status)
    change.done.push_back(on ? "Nothing to do: this host relays already" : "Nothing to do: this host does not relay");
  if (!untold.empty()) change.done.insert(change.done.begin(), "The agent was not told: " + untold);
  return change;
}

bool IsRelayEnabled() {
  auto forwarding = IsIPForwardingEnabled();
  if (!forwarding) {
    detail::Out() << "Error checking IP forwarding: " << forwarding.error().msg << "\n";
    return false;
  }
  return IsNftablesInstalled() && IsNftablesRunning() && *forwarding;
}

void ShowRelayStatus() {
  const bool enabled = IsRelayEnabled();
  const bool forwarding = IsIPForwardingEnabled().value_or(false);
  const bool installed = IsNftablesInstalled();
  const bool running = IsNftablesRunning();
  std::ostream& out = detail::Out();
  out << fmt::format("Relay Enabled:  {}\n", enabled);
  out << fmt::format("IP Forwarding Enabled:  {}\n", forwarding);
  out << fmt::format("Nftables Installed:  {}\n", installed);
  out << fmt::format("Nftables Running:  {}\n", running);
}

}  // namespace kv::relay
