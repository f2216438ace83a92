// Address texts: parsing networks and address lists, rendering addresses.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "logging/logging.h"
#include "netwk/netwk.h"
#include "util/util.h"

namespace kv::netwk {
namespace {

bool IsV4Mapped(std::span<const uint8_t> b) {
  return b.size() == 16 && std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff &&
         b[11] == 0xff;
}

// The address bytes of an IPv4 or IPv6 text, or nothing.
std::optional<std::vector<uint8_t>> ParseIPBytes(const std::string& text) {
  std::array<uint8_t, 16> buf{};
  if (inet_pton(AF_INET, text.c_str(), buf.data()) == 1) return std::vector<uint8_t>(buf.begin(), buf.begin() + 4);
  if (inet_pton(AF_INET6, text.c_str(), buf.data()) == 1) return std::vector<uint8_t>(buf.begin(), buf.end());
  return std::nullopt;
}

// Decimal digits only, no sign, within 0..max.
std::optional<int> ParsePrefixLen(std::string_view text, int max) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > max) return std::nullopt;
  return value;
}

void ClearHostBits(std::vector<uint8_t>& ip, int prefix_len) {
  for (size_t i = 0; i < ip.size(); ++i) {
    const int bits_here = std::clamp(prefix_len - static_cast<int>(i) * 8, 0, 8);
    ip[i] &= static_cast<uint8_t>(0xff00u >> bits_here);
  }
}

// Length of the leading run of one bits, or nothing when ones follow a zero.
std::optional<int> MaskLength(std::span<const uint8_t> mask) {
  int ones = 0;
  bool seen_zero = false;
  for (uint8_t byte : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool one = (byte >> bit) & 1;
      if (one && seen_zero) return std::nullopt;
      if (one) ++ones;
      else seen_zero = true;
    }
  }
  return ones;
}

std::string TrimmedCopy(std::string_view s) { return util::TrimSpace(s); }

}  // namespace

std::string FormatIP(std::span<const uint8_t> bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (bytes.size() == 4) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  if (IsV4Mapped(bytes)) return FormatIP(bytes.subspan(12));
  if (bytes.size() == 16 && inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf) != nullptr) return buf;
  return "";
}

std::string FormatMAC(std::span<const uint8_t> bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) text += fmt::format("{}{:02x}", i == 0 ? "" : ":", bytes[i]);
  return text;
}

std::string IPNet::String() const { return fmt::format("{}/{}", FormatIP(ip), prefix_len); }

std::pair<std::string, std::string> NetworkOf(std::span<const uint8_t> ip, std::span<const uint8_t> mask) {
  std::vector<uint8_t> network(ip.begin(), ip.end());
  for (size_t i = 0; i < network.size(); ++i) network[i] &= i < mask.size() ? mask[i] : 0;
  const auto len = mask.size() == ip.size() ? MaskLength(mask) : std::nullopt;
  return {FormatIP(network), std::to_string(len.value_or(0))};
}

util::Result<IPNet> ParseCIDRtoIPNet(std::string_view text) {
  const auto fail = [&] {
    auto err = util::Error{fmt::format("invalid CIDR address: {}", text)};
    logging::Debug("Cannot parse IP: {}", err.msg);
    return std::unexpected(err);
  };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  auto ip = ParseIPBytes(std::string(text.substr(0, slash)));
  if (!ip) return fail();
  const auto len = ParsePrefixLen(text.substr(slash + 1), static_cast<int>(ip->size()) * 8);
  if (!len) return fail();
  ClearHostBits(*ip, *len);
  return IPNet{std::move(*ip), *len};
}

std::vector<IPNet> ParseIPList(std::string_view text) {
  std::vector<IPNet> nets;
  if (text.empty()) return nets;
  for (std::string_view raw : util::Split(text, ',')) {
    std::string piece(raw);
    if (piece.find('/') == std::string::npos) piece += "/32";
    if (auto net = ParseCIDRtoIPNet(TrimmedCopy(piece))) nets.push_back(std::move(*net));
  }
  return nets;
}

std::vector<std::string> IPsFromCIDR(std::string_view cidr) {
  // Wider networks would mean millions of texts; no caller scans more than this.
  constexpr int kWidestPrefix = 16;
  auto net = ParseCIDRtoIPNet(cidr);
  if (!net) {
    logging::Error("IPsFromCIDR: {}", net.error().msg);
    return {};
  }
  if (net->ip.size() != 4 || net->prefix_len < kWidestPrefix) {
    logging::Error("IPsFromCIDR: {} is not an IPv4 network of /{} or narrower", cidr, kWidestPrefix);
    return {};
  }
  const uint32_t first = IPtoInt(FormatIP(net->ip));
  const uint64_t size = uint64_t{1} << (32 - net->prefix_len);
  std::vector<std::string> hosts;
  if (size > 2) hosts.reserve(size - 2);
  for (uint64_t i = 1; i + 1 < size; ++i) {
    const uint32_t v = first + static_cast<uint32_t>(i);
    hosts.push_back(fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff));
  }
  return hosts;
}

bool IsDottedIPv4(std::string_view address) {
  // inet_pton accepts exactly four decimal parts without leading zeros; the
  // copy keeps an embedded NUL from hiding a tail.
  const std::string text(address);
  if (text.size() != std::string(text.c_str()).size()) return false;
  in_addr parsed{};
  return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

uint32_t IPtoInt(std::string_view address) {
  in_addr addr{};
  if (inet_pton(AF_INET, std::string(address).c_str(), &addr) != 1) return 0;
  return ntohl(addr.s_addr);
}

}  // namespace kv::netwk
