// The configuration record turned into the tunnel's state: the stub file
// for the common WireGuard tools, and the device's key and complete peer list,
// sent as the difference from what the device holds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <sodium.h>

#include "config/config.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "wireguard/control_codec.h"
#include "wireguard/wireguard.h"

namespace kv::wireguard {
namespace {

constexpr std::chrono::seconds kServerKeepalive{25};
constexpr double kRoamingWindowSeconds = 70;
constexpr std::string_view kHubAllowedIPs = "100.127.128.0/18";
constexpr std::string_view kDefaultListenPort = "51820";

// ---------------------------------------------------------------- durations
// Durations in the "1h2m3.5s" form: a sign, then numbers each with a unit.

struct Unit {
  std::string_view name;
  double nanoseconds;
};
constexpr Unit kUnits[] = {{"ns", 1},          {"us", 1e3},  {"\u00b5s", 1e3}, {"\u03bcs", 1e3},
                           {"ms", 1e6},        {"s", 1e9},   {"m", 60e9},       {"h", 3600e9}};

std::optional<double> UnitScale(std::string_view unit) {
  for (const Unit& u : kUnits)
    if (u.name == unit) return u.nanoseconds;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One "<number><unit>" piece at the front of rest, added to total.
util::Status TakeDurationPiece(std::string_view& rest, std::string_view whole, double& total) {
  const auto invalid = [&] { return util::Fail(fmt::format("time: invalid duration {:?}", whole)); };
  size_t i = 0;
  while (i < rest.size() && IsDigit(rest[i])) ++i;
  const size_t int_digits = i;
  size_t frac_digits = 0;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && IsDigit(rest[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return invalid();
  const std::string number(rest.substr(0, i));
  size_t j = i;
  while (j < rest.size() && rest[j] != '.' && !IsDigit(rest[j])) ++j;
  const std::string_view unit = rest.substr(i, j - i);
  if (unit.empty()) return util::Fail(fmt::format("time: missing unit in duration {:?}", whole));
  const auto scale = UnitScale(unit);
  if (!scale) return util::Fail(fmt::format("time: unknown unit {:?} in duration {:?}", unit, whole));
  total += std::strtod(number.c_str(), nullptr) * *scale;
  rest.remove_prefix(j);
  return {};
}

util::Result<std::chrono::nanoseconds> ParseDuration(std::string_view whole) {
  std::string_view rest = whole;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") return std::chrono::nanoseconds(0);
  if (rest.empty()) return util::Fail(fmt::format("time: invalid duration {:?}", whole));
  double total = 0;
  while (!rest.empty())
    if (auto piece = TakeDurationPiece(rest, whole, total); !piece) return std::unexpected(piece.error());
  if (total > static_cast<double>(std::numeric_limits<int64_t>::max()))
    return util::Fail(fmt::format("time: invalid duration {:?}", whole));
  const auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

// ---------------------------------------------------------------- endpoints

// "host:port" or "[host]:port" split at the last colon.
util::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return util::Fail(fmt::format("address {}: missing port in address", text));
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), std::string(text.substr(colon + 1))};
}

// The stub file's line 2 when the node has no mesh address yet.
std::string MadeUpLinkLocal() {
  return fmt::format("169.254.{}.{}", 1 + randombytes_uniform(254), 1 + randombytes_uniform(254));
}

// The device's endpoint while the peer keeps handshaking, so a peer that
// roamed is not sent back to its configured address.
std::string ChooseEndpoint(const std::string& resolved, const models::WgPeerMap& cache,
                           const std::string& public_key, const util::Time& now) {
  const auto cached = cache.find(public_key);
  if (cached == cache.end()) return resolved;
  const models::WgPeer& seen = cached->second;
  if (seen.LastHandshakeTime.IsZero() || seen.Endpoint.empty()) return resolved;
  if (now.SecondsSince(seen.LastHandshakeTime) > kRoamingWindowSeconds) return resolved;
  return seen.Endpoint;
}

std::vector<std::string> AllowedNetworks(const std::string& allowed_ips) {
  std::vector<std::string> networks;
  if (allowed_ips.empty()) return networks;
  for (const auto& net : netwk::ParseIPList(allowed_ips)) networks.push_back(net.String());
  return networks;
}

util::Status CheckPublicKey(const std::string& text) {
  if (auto key = KeyFromBase64(text); !key) return util::Fail(fmt::format("error parsing public key: {}", key.error().msg));
  return {};
}

// Hub servers: keep-alive fixed at 25 seconds, no roaming rule.
util::Status AddServers(const models::Config& cfg, const Resolver& resolve, DeviceConfig& device) {
  for (const models::Peer& server : cfg.Wireguard.Servers) {
    if (server.Endpoint.empty()) continue;
    if (auto ok = CheckPublicKey(server.PublicKey); !ok) return ok;
    auto endpoint = resolve(server.Endpoint);
    if (!endpoint) continue;
    PeerConfig entry{.public_key = server.PublicKey, .endpoint = *endpoint, .persistent_keepalive = kServerKeepalive,
                     .replace_allowed_ips = true, .allowed_ips = AllowedNetworks(server.AllowedIPs)};
    device.peers.push_back(std::move(entry));
  }
  return {};
}

util::Status AddPeers(const models::Config& cfg, const models::WgPeerMap& cache, const util::Time& now,
                      const Resolver& resolve, DeviceConfig& device) {
  for (const models::Peer& peer : cfg.Wireguard.Peers) {
    if (auto ok = CheckPublicKey(peer.PublicKey); !ok) return ok;
    if (peer.Endpoint.empty()) {
      logging::Debug("no endpoint for peer {}", peer.Name);
      continue;
    }
    auto resolved = resolve(peer.Endpoint);
    if (!resolved) {
      logging::Debug("error resolving endpoint for peer {}: {}", peer.Name, resolved.error().msg);
      continue;
    }
    auto keepalive = ParseKeepalive(peer.PersistentKeepalive);
    if (!keepalive) {
      logging::Debug("error parsing keepalive for peer {}: {}", peer.Name, keepalive.error().msg);
      continue;
    }
    PeerConfig entry{.public_key = peer.PublicKey,
                     .endpoint = ChooseEndpoint(*resolved, cache, peer.PublicKey, now),
                     .replace_allowed_ips = true,
                     .allowed_ips = AllowedNetworks(peer.AllowedIPs)};
    if (*keepalive) entry.persistent_keepalive = *keepalive;
    device.peers.push_back(std::move(entry));
  }
  return {};
}

// One update at a time reads the device, compares and writes: two that
// interleave could each keep peers the other removes, where the last must win whole.
std::mutex& DeviceUpdateMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// ---------------------------------------------------------------- hub and stub file

std::string HubHost() { return config::SettingOr("KALVESTA_HUB_HOST", kDefaultHubHost); }
std::string HubKey() { return config::SettingOr("KALVESTA_HUB_KEY", kDefaultHubKey); }

std::string WGConfigStubText(const models::Config& cfg) {
  const models::Wireguard& wg = cfg.Wireguard;
  const std::string address = wg.SecureIP.empty() ? MadeUpLinkLocal() : wg.SecureIP;
  const std::string_view port = wg.ListenPort.empty() ? kDefaultListenPort : std::string_view(wg.ListenPort);
  const std::string hub_host = HubHost();
  std::string text;
  text += fmt::format("[Interface]  # {}\n", cfg.NodeName);
  text += fmt::format("#Address = {}/{}\n", address, 32);
  text += fmt::format("#PublicKey = {}\n", wg.PublicKey);
  text += fmt::format("PrivateKey = {}\n", wg.PrivateKey);
  text += fmt::format("ListenPort = {}\n", port);
  text += "\n";
  text += fmt::format("[Peer]  # Server: {}\n", hub_host);
  text += fmt::format("PublicKey = {}\n", HubKey());
  text += fmt::format("AllowedIPs = {}\n", kHubAllowedIPs);
  text += fmt::format("Endpoint = {}:{}\n", hub_host, 51820);
  text += fmt::format("PersistentKeepalive = {}\n", "25");
  text += "\n";
  return text;
}

util::Status WriteWGConfigStub(const models::Config& cfg, const std::string& path) {
  const std::string text = WGConfigStubText(cfg);
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return util::Fail(fmt::format("open {}: {}", path, util::ErrnoText(errno)));
  // The file holds the private key: an older, wider mode is narrowed too.
  if (::fchmod(fd.get(), 0600) != 0) return util::Fail(fmt::format("chmod {}: {}", path, util::ErrnoText(errno)));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return util::Fail(fmt::format("write {}: {}", path, util::ErrnoText(errno)));
    done += static_cast<size_t>(n);
  }
  return {};
}

void BuildWGConfigFile(const models::Config& cfg) {
  if (auto written = WriteWGConfigStub(cfg, config::WgConfigFile()); !written)
    logging::Debug("Failed to write kwg0.conf stub: {}", written.error().msg);
}

// ---------------------------------------------------------------- device programming

util::Result<std::optional<std::chrono::seconds>> ParseKeepalive(std::string_view text) {
  auto duration = ParseDuration(std::string(util::TrimSpace(text)) + "s");
  if (!duration) return std::unexpected(duration.error());
  if (duration->count() == 0) return std::optional<std::chrono::seconds>();
  // The device counts whole seconds in 16 bits; anything else cannot be meant.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*duration);
  if (duration->count() < 0 || seconds.count() > 65535)
    return util::Fail(fmt::format("keepalive {} out of range", util::TrimSpace(text)));
  return std::optional(seconds);
}

util::Result<std::string> ResolveUDPAddr(const std::string& host_port) {
  auto parts = SplitHostPort(host_port);
  if (!parts) return std::unexpected(parts.error());
  const auto& [host, port] = *parts;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return util::Fail(fmt::format("lookup {}: {}", host_port, ::gai_strerror(rc)));
  // IPv4 first, as the mesh runs on IPv4 underlays.
  const addrinfo* chosen = found;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next)
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  char text[INET6_ADDRSTRLEN] = {};
  uint16_t port_number = 0;
  bool v6 = chosen->ai_family == AF_INET6;
  if (v6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr);
    ::inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
    port_number = ntohs(sa->sin6_port);
  } else {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(chosen->ai_addr);
    ::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    port_number = ntohs(sa->sin_port);
  }
  ::freeaddrinfo(found);
  return v6 ? fmt::format("[{}]:{}", text, port_number) : fmt::format("{}:{}", text, port_number);
}

util::Result<DeviceConfig> BuildDeviceConfig(const models::Config& cfg, const models::WgPeerMap& cache,
                                             const util::Time& now, const Resolver& resolve) {
  if (auto key = KeyFromBase64(cfg.Wireguard.PrivateKey); !key)
    return util::Fail(fmt::format("error parsing private key: {}", key.error().msg));
  DeviceConfig device{.private_key = cfg.Wireguard.PrivateKey, .replace_peers = true};
  if (auto ok = AddServers(cfg, resolve, device); !ok) return std::unexpected(ok.error());
  if (auto ok = AddPeers(cfg, cache, now, resolve, device); !ok) return std::unexpected(ok.error());
  return device;
}

util::Status ProgramDevice(Client& client, const std::string& name, const DeviceConfig& wanted) {
  auto current = client.Device(name);
  if (!current) {
    logging::Debug("cannot read device {}, replacing all its peers - {}", name, current.error().msg);
    return client.ConfigureDevice(name, wanted);
  }
  const DeviceConfig changes = DiffDeviceConfig(wanted, *current);
  if (changes == DeviceConfig{}) return {};
  logging::Debug("device {} - {} peer changes", name, changes.peers.size());
  return client.ConfigureDevice(name, changes);
}

util::Status WGConfigUpdate(const models::Config& cfg) {
  auto client = Client::Open();
  if (!client) {
    logging::Debug("cannot create wg client {}", client.error().msg);
    return std::unexpected(client.error());
  }
  const models::WgPeerMap cache = GetWgPeersCache();
  auto wanted = BuildDeviceConfig(cfg, cache, util::Time::Now(), ResolveUDPAddr);
  if (!wanted) return std::unexpected(wanted.error());
  util::Status done;
  {
    std::lock_guard serial(DeviceUpdateMutex());
    done = ProgramDevice(*client, config::WgInterface(), *wanted);
  }
  client->Close();
  if (!done) {
    logging::Debug("cannot configure device - {}", done.error().msg);
    return done;
  }
  return {};
}

}  // namespace kv::wireguard
