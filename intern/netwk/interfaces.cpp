// The host's interfaces, read from the kernel (getifaddrs), and the facts
// built on them: addresses, hardware addresses, the default interface.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "logging/logging.h"
#include "netwk/netwk.h"

namespace kv::netwk {
namespace {

using IfAddrs = std::unique_ptr<ifaddrs, decltype(&freeifaddrs)>;

util::Result<IfAddrs> ReadIfAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return util::Fail(fmt::format("getifaddrs: {}", util::ErrnoText(errno)));
  return IfAddrs(list, &freeifaddrs);
}

// Address (or mask) bytes of an IPv4 or IPv6 socket address; empty otherwise.
std::vector<uint8_t> IPBytes(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return {p, p + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return {p, p + 16};
  }
  return {};
}


// IPv4 and IPv6 addresses of one interface, in the kernel's order.
util::Result<std::vector<InterfaceAddress>> AddressesOf(const std::string& iface) {
  if (if_nametoindex(iface.c_str()) == 0) {
    return util::Fail(fmt::format("interface {}: {}", iface, util::ErrnoText(errno)));
  }
  auto list = ReadIfAddrs();
  if (!list) return std::unexpected(list.error());
  std::vector<InterfaceAddress> found;
  for (const ifaddrs* a = list->get(); a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || iface != a->ifa_name) continue;
    auto ip = IPBytes(a->ifa_addr);
    if (!ip.empty()) found.push_back({std::move(ip), IPBytes(a->ifa_netmask)});
  }
  return found;
}

// Link-layer addresses that stand for no hardware: IP tunnels carry their
// endpoint's IP address there.
bool IsTunnelAddress(const sockaddr_ll& ll) {
  const bool tunnel = ll.sll_hatype == ARPHRD_TUNNEL || ll.sll_hatype == ARPHRD_IPGRE ||
                      ll.sll_hatype == ARPHRD_SIT || ll.sll_hatype == ARPHRD_TUNNEL6;
  return tunnel && (ll.sll_halen == 4 || ll.sll_halen == 16);
}

std::string MacOf(const sockaddr_ll& ll) {
  const std::span<const uint8_t> bytes(ll.sll_addr, std::min<size_t>(ll.sll_halen, sizeof ll.sll_addr));
  const bool all_zero = std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
  if (bytes.empty() || all_zero || IsTunnelAddress(ll)) return "";
  return FormatMAC(bytes);
}

std::string MacOfInterface(const std::string& iface) {
  auto list = ReadIfAddrs();
  if (!list) return "";
  for (const ifaddrs* a = list->get(); a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET || iface != a->ifa_name) continue;
    return MacOf(*reinterpret_cast<const sockaddr_ll*>(a->ifa_addr));
  }
  return "";
}

HostInterface& EntryOf(std::vector<HostInterface>& list, std::map<std::string, size_t>& index, const ifaddrs& a) {
  const auto [it, added] = index.try_emplace(a.ifa_name, list.size());
  if (added) {
    list.push_back(
        {.name = a.ifa_name, .up = (a.ifa_flags & IFF_UP) != 0, .loopback = (a.ifa_flags & IFF_LOOPBACK) != 0});
  }
  return list[it->second];
}

// The first address of the default interface, as bytes, or nothing.
std::optional<InterfaceAddress> DefaultFirstAddress() {
  auto name = GetDefaultInterfaceName();
  if (!name) return std::nullopt;
  auto addrs = AddressesOf(*name);
  if (!addrs || addrs->empty()) return std::nullopt;
  return addrs->front();
}

int PrefixLength(std::span<const uint8_t> ip, std::span<const uint8_t> mask) {
  return std::stoi(NetworkOf(ip, mask).second);
}

}  // namespace

util::Result<std::vector<HostInterface>> ListInterfaces() {
  auto list = ReadIfAddrs();
  if (!list) return std::unexpected(list.error());
  std::vector<HostInterface> interfaces;
  std::map<std::string, size_t> index;
  for (const ifaddrs* a = list->get(); a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    HostInterface& iface = EntryOf(interfaces, index, *a);
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      iface.mac = MacOf(*reinterpret_cast<const sockaddr_ll*>(a->ifa_addr));
      continue;
    }
    auto ip = IPBytes(a->ifa_addr);
    if (!ip.empty()) iface.addresses.push_back({std::move(ip), IPBytes(a->ifa_netmask)});
  }
  return interfaces;
}

util::Result<std::string> GetAddress(const std::string& iface) {
  auto addrs = AddressesOf(iface);
  if (!addrs) return std::unexpected(addrs.error());
  for (const InterfaceAddress& a : *addrs) {
    if (a.ip.size() == 4) return FormatIP(a.ip);
  }
  return util::Fail(fmt::format("interface {} has no ip address", iface));
}

std::string GetAddressOutbound() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  inet_pton(AF_INET, "8.8.8.8", &target.sin_addr);
  // A UDP connect only picks the route and the local address; nothing is sent.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  close(fd);
  if (!ok) return "";
  return FormatIP(std::span(reinterpret_cast<const uint8_t*>(&local.sin_addr), 4));
}

util::Result<std::vector<std::string>> GetMACs() {
  auto list = ReadIfAddrs();
  if (!list) return std::unexpected(list.error());
  std::vector<std::string> macs;
  for (const ifaddrs* a = list->get(); a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    if (auto mac = MacOf(*reinterpret_cast<const sockaddr_ll*>(a->ifa_addr)); !mac.empty()) macs.push_back(mac);
  }
  return macs;
}

std::string GetMAC() {
  auto macs = GetMACs();
  if (!macs) {
    logging::Error("GetMAC: {}", macs.error().msg);
    return "";
  }
  return macs->empty() ? "" : macs->front();
}

util::Result<std::vector<std::string>> GetMacAddrs() { return GetMACs(); }
std::string GetMacAddr() { return GetMAC(); }

DefaultInterface GetDefaultInterface() {
  DefaultInterface result;
  auto name = GetDefaultInterfaceName();
  if (!name) {
    logging::Debug("GetDefaultInterface {}", name.error().msg);
    return result;
  }
  if (if_nametoindex(name->c_str()) == 0) {
    logging::Debug("InterfaceByName {}", util::ErrnoText(errno));
    return result;
  }
  result.name = *name;
  result.mac = MacOfInterface(*name);
  auto addrs = AddressesOf(*name);
  if (!addrs) {
    logging::Debug("ifc.Addrs() {}", addrs.error().msg);
  } else if (!addrs->empty()) {
    const InterfaceAddress& first = addrs->front();
    result.address = fmt::format("{}/{}", FormatIP(first.ip), PrefixLength(first.ip, first.mask));
  }
  return result;
}

std::string GetDefaultIP() {
  const std::string address = GetDefaultInterface().address;
  return address.substr(0, address.find('/'));
}

std::pair<std::string, std::string> GetDefaultNetwork() {
  const auto first = DefaultFirstAddress();
  if (!first) return {"", ""};
  return NetworkOf(first->ip, first->mask);
}

}  // namespace kv::netwk
