// Words for devices and ports: hardware addresses from the neighbour table
// or the host's own interfaces, makers from the compiled vendor registry,
// and the service words of well-known ports.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "elib/elib.h"
#include "elib/vendor_table.h"
#include "logging/logging.h"

namespace kv::elib {
namespace {

// ---------------------------------------------------------------- hardware address text

constexpr std::string_view kIncompleteMAC = "00:00:00:00:00:00";

// Lower-case byte pairs joined by ":"; empty for no address or an all-zero
// one (loopback and tunnels carry no hardware address).
std::string FormatMAC(std::span<const unsigned char> bytes) {
  if (std::ranges::all_of(bytes, [](unsigned char b) { return b == 0; })) return "";
  std::string text;
  for (unsigned char b : bytes) text += fmt::format("{}{:02x}", text.empty() ? "" : ":", b);
  return text;
}

// ---------------------------------------------------------------- neighbour table

// A copy of the kernel's IPv4 neighbour table, re-read when an address is
// not in it. The thread's own view (/proc/thread-self) follows the network
// namespace of the calling thread.
class NeighbourTable {
 public:
  std::optional<std::string> Find(const std::string& ip) {
    std::lock_guard lock(mu_);
    auto known = Get(ip);
    // An entry still being resolved may have an answer by now.
    if (!known || *known == kIncompleteMAC) {
      Reload();
      known = Get(ip);
    }
    return known;
  }

 private:
  std::optional<std::string> Get(const std::string& ip) const {
    const auto at = macs_.find(ip);
    if (at == macs_.end()) return std::nullopt;
    return at->second;
  }

  // Lines of "IP address  HW type  Flags  HW address  Mask  Device" under
  // one heading line.
  void Reload() {
    auto text = util::ReadFile("/proc/thread-self/net/arp");
    if (!text) {
      logging::Debug("Failed to read the neighbour table: {}", text.error().msg);
      return;
    }
    macs_.clear();
    bool heading = true;
    for (std::string_view line : util::Split(*text, '\n')) {
      if (std::exchange(heading, false)) continue;
      const auto fields = util::SplitFields(line);
      if (fields.size() >= 4) macs_.insert_or_assign(std::string(fields[0]), util::ToLower(fields[3]));
    }
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::string> macs_;
};

NeighbourTable& Neighbours() {
  static NeighbourTable table;
  return table;
}

// ---------------------------------------------------------------- own interfaces

struct Interface {
  std::string name;
  std::string first_address;  // without prefix; empty when it has none
  std::string mac;
};

void NoteAddress(Interface& iface, const sockaddr* addr) {
  if (!iface.first_address.empty()) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (addr->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  else
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
  iface.first_address = text;
}

// The host's interfaces in index order, each with its first address (IPv4
// before IPv6, as the kernel lists them) and hardware address.
util::Result<std::vector<Interface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return util::Fail(fmt::format("getifaddrs: {}", util::ErrnoText(errno)));
  std::vector<Interface> interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    auto at = std::ranges::find(interfaces, std::string_view(entry->ifa_name), &Interface::name);
    if (at == interfaces.end()) at = interfaces.insert(interfaces.end(), Interface{entry->ifa_name, "", ""});
    switch (entry->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        at->mac = FormatMAC({link->sll_addr, std::min<size_t>(link->sll_halen, sizeof link->sll_addr)});
        break;
      }
      case AF_INET:
      case AF_INET6:
        NoteAddress(*at, entry->ifa_addr);
        break;
    }
  }
  ::freeifaddrs(list);
  return interfaces;
}

// The hardware address of the host's interface whose first address is ip
// (the last such interface when several are); empty when none is.
std::string OwnInterfaceMAC(const std::string& ip) {
  auto interfaces = ListInterfaces();
  if (!interfaces) {
    logging::Error("Failed to list interfaces: {}", interfaces.error().msg);
    return "";
  }
  std::string mac;
  for (const Interface& iface : *interfaces)
    if (iface.first_address == ip) mac = iface.mac;
  return mac;
}

// ---------------------------------------------------------------- vendor registry

constexpr std::string_view kUnknownVendor = "Unknown Vendor";

std::optional<uint32_t> ParseOUI(std::string_view digits) {
  uint32_t oui = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), oui, 16);
  if (digits.size() != 6 || err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return oui;
}

std::optional<std::string_view> VendorOf(uint32_t oui) {
  const std::span entries(detail::kVendorEntries, detail::kVendorEntryCount);
  const auto at = std::ranges::lower_bound(entries, oui, {}, &detail::VendorEntry::oui);
  if (at == entries.end() || at->oui != oui) return std::nullopt;
  return std::string_view(detail::kVendorNames + at->name_offset);
}

// ---------------------------------------------------------------- well-known ports

struct PortWord {
  int port;
  std::string_view service;
};

// Sorted by port for binary search.
constexpr std::array<PortWord, 33> kWellKnownPorts{{
    {21, "ftp"},        {22, "ssh"},         {23, "telnet"},   {25, "smtp"},      {53, "dns"},
    {69, "tftp"},       {80, "http"},        {110, "pop3"},    {137, "netbios"},  {138, "netbios"},
    {139, "netbios"},   {143, "imap"},       {161, "snmp"},    {443, "https"},    {445, "microsoft"},
    {554, "rtsp"},      {990, "ftps"},       {992, "telnets"}, {993, "imaps"},    {995, "pop3s"},
    {1080, "socks"},    {1194, "openvpn"},   {1433, "ms-sql"}, {1812, "radius"},  {2049, "nfs"},
    {3306, "mysql"},    {3389, "rdp"},       {5060, "sip"},    {5061, "sip-tls"}, {5432, "postgresql"},
    {6000, "x11"},      {8080, "http"},      {8443, "https"},
}};
static_assert(std::ranges::is_sorted(kWellKnownPorts, {}, &PortWord::port));

}  // namespace

std::string LookupMAC(const std::string& ip) {
  if (auto mac = Neighbours().Find(ip)) return *mac;
  // Not a neighbour: it may be one of the host's own addresses.
  return OwnInterfaceMAC(ip);
}

std::string LookupVendor(std::string_view mac) {
  if (mac.size() != 17) return std::string(kUnknownVendor);
  // The maker's prefix is the first three byte pairs; only ":" separators
  // are taken out, so "b8-27-eb-..." leaves "b8-27-", which is no prefix.
  std::string digits;
  for (char c : mac.substr(0, 8))
    if (c != ':') digits += c;
  const auto oui = ParseOUI(digits);
  const auto vendor = oui ? VendorOf(*oui) : std::nullopt;
  return std::string(vendor && !vendor->empty() ? *vendor : kUnknownVendor);
}

std::optional<std::string_view> PortName(int port) {
  const auto at = std::ranges::lower_bound(kWellKnownPorts, port, {}, &PortWord::port);
  if (at == kWellKnownPorts.end() || at->port != port) return std::nullopt;
  return at->service;
}

}  // namespace kv::elib
