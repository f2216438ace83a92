// The LANs the edge node sits on, read from its interfaces: the networks a
// pass scans and the network that holds a camera's address.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "logging/logging.h"
#include "netwk/netwk.h"
#include "scanner/scanner.h"

namespace kv::scanner {
namespace {

bool StartsWithAny(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return name.starts_with(p); });
}

bool Contains(const InterfaceAddress& net, std::span<const uint8_t> ip) {
  if (net.ip.size() != ip.size() || net.mask.size() != ip.size()) return false;
  for (size_t i = 0; i < ip.size(); ++i) {
    if ((net.ip[i] & net.mask[i]) != (ip[i] & net.mask[i])) return false;
  }
  return true;
}

// Not unspecified, loopback, multicast, link-local or the broadcast address.
bool IsGlobalUnicastV4(std::span<const uint8_t> ip) {
  const uint32_t v = (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) | (uint32_t{ip[2]} << 8) | ip[3];
  return v != 0 && ip[0] != 127 && ip[0] < 224 && !(ip[0] == 169 && ip[1] == 254);
}

emodels::Network NetworkRecord(const std::string& iface, const InterfaceAddress& address, const util::Time& now) {
  const auto [net_ip, prefix] = netwk::NetworkOf(address.ip, address.mask);
  const std::string host_ip = netwk::FormatIP(address.ip);
  emodels::Network n;
  n.Name = n.NetIPMask = net_ip + "/" + prefix;
  n.IFname = iface;
  n.HostIPMask = host_ip + "/" + prefix;
  n.HostIP = host_ip;
  n.HostMask = ClassfulPrefix(address.ip[0]);
  n.NetIP = net_ip;
  n.NetMask = ClassfulPrefix(address.ip[0]);  // the network shares the address's first octet
  n.IPint = netwk::IPtoInt(net_ip);
  n.LastScan = n.Updated = now;
  return n;
}

// An IPv4 network as number and mask.
struct V4Net {
  uint32_t base = 0;
  uint32_t mask = 0;
};

uint32_t ToNumber(std::span<const uint8_t> bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

std::optional<V4Net> ParseV4Net(std::string_view cidr) {
  auto net = netwk::ParseCIDRtoIPNet(cidr);
  if (!net || net->ip.size() != 4) return std::nullopt;
  const uint32_t mask = net->prefix_len == 0 ? 0 : ~uint32_t{0} << (32 - net->prefix_len);
  return V4Net{ToNumber(net->ip) & mask, mask};
}

bool Inside(const V4Net& inner, const V4Net& outer) {
  return (inner.mask & outer.mask) == outer.mask && (inner.base & outer.mask) == outer.base;
}

constexpr std::string_view kPrivateRanges[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10"};

bool InPrivateSpace(const V4Net& net) {
  return std::ranges::any_of(kPrivateRanges, [&](std::string_view range) { return Inside(net, *ParseV4Net(range)); });
}

bool OnAnInterface(const V4Net& net, const std::vector<HostInterface>& interfaces) {
  for (const HostInterface& iface : interfaces) {
    if (iface.loopback) continue;
    for (const InterfaceAddress& address : iface.addresses) {
      if (address.ip.size() != 4 || address.mask.size() != 4) continue;
      const uint32_t mask = ToNumber(address.mask);
      if (Inside(net, V4Net{ToNumber(address.ip) & mask, mask})) return true;
    }
  }
  return false;
}

}  // namespace

util::Status CheckScanNetwork(std::string_view cidr, const std::vector<HostInterface>& interfaces) {
  const std::optional<V4Net> net = ParseV4Net(cidr);
  if (!net) return util::Fail(fmt::format("network {:?} refused: it is not an IPv4 network", cidr));
  if (InPrivateSpace(*net) || OnAnInterface(*net, interfaces)) return {};
  return util::Fail(fmt::format(
      "network {} refused: it is neither on one of this node's interfaces nor in private or shared address space "
      "(10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10)",
      cidr));
}

int ClassfulPrefix(uint8_t first_octet) {
  if (first_octet < 0x80) return 8;
  if (first_octet < 0xC0) return 16;
  if (first_octet < 0xE0) return 24;
  return 0;
}

bool IsLanInterface(const HostInterface& iface) {
  return iface.up && !iface.loopback && !iface.mac.empty() && !StartsWithAny(iface.name, {"wg", "kwg", "docker"});
}

std::vector<emodels::Network> LanNetworks(const std::vector<HostInterface>& interfaces, const util::Time& now) {
  std::vector<emodels::Network> networks;
  for (const HostInterface& iface : interfaces) {
    if (!IsLanInterface(iface)) continue;
    for (const InterfaceAddress& address : iface.addresses) {
      if (address.ip.size() != 4 || address.mask.size() != 4) continue;
      networks.push_back(NetworkRecord(iface.name, address, now));
    }
  }
  return networks;
}

std::vector<std::string> DiscoverNetworks(emodels::Store& store,
                                          const util::Result<std::vector<HostInterface>>& interfaces) {
  if (!interfaces) {
    logging::Error("Scanner cannot list the interfaces: {}", interfaces.error().msg);
    return {};
  }
  std::vector<std::string> found;
  for (const emodels::Network& network : LanNetworks(*interfaces, util::Time::Now())) {
    found.push_back(network.NetIPMask);
    (void)store.SaveNetwork(network);  // the store logs its failures
  }
  return found;
}

std::vector<std::string> DiscoverNetworks() { return DiscoverNetworks(emodels::GetStore(), ListInterfaces()); }

util::Result<std::string> FindCIDRForIP(std::string_view ip,
                                        const util::Result<std::vector<HostInterface>>& interfaces) {
  std::array<uint8_t, 4> wanted{};
  if (!netwk::IsDottedIPv4(ip) || ::inet_pton(AF_INET, std::string(ip).c_str(), wanted.data()) != 1) {
    return util::Fail("invalid IP address");
  }
  if (!interfaces) return std::unexpected(interfaces.error());
  for (const HostInterface& iface : *interfaces) {
    for (const InterfaceAddress& address : iface.addresses) {
      if (address.ip.size() != 4 || !IsGlobalUnicastV4(address.ip) || !Contains(address, wanted)) continue;
      const auto [net_ip, prefix] = netwk::NetworkOf(wanted, address.mask);
      return net_ip + "/" + prefix;
    }
  }
  return util::Fail(fmt::format("no suitable CIDR found for IP: {}", ip));
}

util::Result<std::string> FindCIDRForIP(std::string_view ip) { return FindCIDRForIP(ip, ListInterfaces()); }

}  // namespace kv::scanner
