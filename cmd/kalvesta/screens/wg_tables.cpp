// WireGuard tables: every live interface with its peers, named after the
// node configuration.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "logging/logging.h"
#include "screens/screens.h"

namespace kv::screens {
namespace {

// The blocks' terminal attributes; all empty when the output is no terminal.
struct Paint {
  std::string_view bold, reset, green, yellow;
};

Paint PaintFor(const WgScreenInput& in) {
  if (!in.colour) return {};
  return {"\33[1m", "\33[0m", "\33[32m", "\33[33m"};
}

using NameLookup = std::map<std::string, models::Peer>;

// Servers first, then peers: a key present in both is named after its peer entry.
NameLookup BuildNameLookup(const models::Config& c) {
  NameLookup names;
  for (const auto& p : c.Wireguard.Servers) names[p.PublicKey] = p;
  for (const auto& p : c.Wireguard.Peers) names[p.PublicKey] = p;
  return names;
}

const models::Peer& Lookup(const NameLookup& names, const std::string& key) {
  static const models::Peer kUnknown;
  const auto it = names.find(key);
  return it == names.end() ? kUnknown : it->second;
}

std::string EndpointText(const models::WgPeer& p) { return p.Endpoint.empty() ? "<nil>" : p.Endpoint; }

std::string AllowedText(const models::WgPeer& p) {
  std::string text;
  for (const auto& range : p.AllowedIPs) text += range + " ";
  return text;
}

bool PassesFilter(std::string_view search, const models::Peer& named, const models::WgPeer& p) {
  if (search.empty()) return true;
  auto has = [&](const std::string& s) { return s.find(search) != std::string::npos; };
  return has(named.SecureIP) || has(named.PrivateDNS) || has(EndpointText(p));
}

// The first peer stays first; the rest go in byte order of their mesh names.
std::vector<const models::WgPeer*> OrderPeers(const std::vector<models::WgPeer>& peers, const NameLookup& names) {
  std::vector<const models::WgPeer*> order;
  for (const auto& p : peers) order.push_back(&p);
  if (order.size() > 2)
    std::sort(order.begin() + 1, order.end(), [&](const auto* a, const auto* b) {
      return Lookup(names, a->PublicKey).PrivateDNS < Lookup(names, b->PublicKey).PrivateDNS;
    });
  return order;
}

void RenderTableDevice(std::string& out, const WgScreenInput& in, const wireguard::Device& d) {
  out += "\n";
  out += fmt::format("{:>36}   {:<15}   {:<21}  {:>10}  {:>6}  {:>6}\n", "Name", "SecureIP", "Endpoint", "LastHS",
                     "Rec", "Sent");
  out += fmt::format("{:>36}   {:<15}   {:<21}\n", in.config.Wireguard.PrivateDNS, in.interface_address(d.name),
                     fmt::format("0.0.0.0:{}", d.listen_port));
}

void RenderTablePeer(std::string& out, const WgScreenInput& in, const models::Peer& named, const models::WgPeer& p,
                     bool wide) {
  out += fmt::format("{:>36}   {:<15}   {:<21}  {:>10}  {:>6}  {:>6}", named.PrivateDNS, named.SecureIP,
                     EndpointText(p), HandshakeAge(p.LastHandshakeTime, in.now), CountIEC(p.ReceiveBytes),
                     CountIEC(p.TransmitBytes));
  if (wide) out += fmt::format("  {:<44}  {}", p.PublicKey, AllowedText(p));
  out += "\n";
}

void RenderBlockDevice(std::string& out, const WgScreenInput& in, const wireguard::Device& d) {
  const Paint paint = PaintFor(in);
  out += fmt::format("{}{}self:{}{} {}{}\n", paint.bold, paint.green, paint.reset, paint.green, d.name, paint.reset);
  out += fmt::format("  {}public key:{} {}\n", paint.bold, paint.reset, d.public_key);
  out += fmt::format("  {}private ip:{} {}\n", paint.bold, paint.reset, in.interface_address(d.name));
  out += fmt::format("  {}listening port:{} {}\n", paint.bold, paint.reset, d.listen_port);
  out += "\n";
}

void RenderBlockPeer(std::string& out, const WgScreenInput& in, const models::Peer& named, const models::WgPeer& p) {
  const Paint paint = PaintFor(in);
  out += fmt::format("{}{}peer:{}{} {}{}\n", paint.bold, paint.yellow, paint.reset, paint.yellow, named.PrivateDNS,
                     paint.reset);
  out += fmt::format("  {}public key:{} {}\n", paint.bold, paint.reset, p.PublicKey);
  out += fmt::format("  {}endpoint:{} {}\n", paint.bold, paint.reset, EndpointText(p));
  out += fmt::format("  {}allowed ips:{} {}\n", paint.bold, paint.reset, AllowedText(p));
  out += fmt::format("  {}latest handshake:{} {}\n", paint.bold, paint.reset,
                     HandshakeAge(p.LastHandshakeTime, in.now));
  out += fmt::format("  {}transfer:{} {} B received, {} B sent\n", paint.bold, paint.reset, p.ReceiveBytes,
                     p.TransmitBytes);
  out += fmt::format("  {}persistent keepalive:{} every {}\n", paint.bold, paint.reset,
                     FormatSeconds(p.PersistentKeepaliveInterval / 1'000'000'000));
  out += "\n";
}

int PrintScreen(std::string_view search, WgLayout layout) {
  auto client = wireguard::Client::Open();
  util::Result<std::vector<wireguard::Device>> devices =
      client ? client->Devices() : util::Result<std::vector<wireguard::Device>>(std::unexpected(client.error()));
  if (!devices) {
    std::fputs(logging::TsMsgFormatter::Format(util::Time::Now(), devices.error().msg).c_str(), stderr);
    return 1;
  }
  WgScreenInput in{std::move(*devices), models::GetConfigManagerClient().GetConfigCopyClient(), util::Time::Now(),
                   [](const std::string& name) { return GetIfIP(name).value_or(""); },
                   ::isatty(STDOUT_FILENO) == 1};
  std::cout << RenderWG(in, search, layout) << std::flush;
  return 0;
}

}  // namespace

std::string CountIEC(int64_t n) {
  if (n < 1024) return fmt::format("{}B", n);
  int64_t divisor = 1024;
  int index = 0;
  for (int64_t v = n >> 10; v >= 1024; v >>= 10) {
    divisor *= 1024;
    ++index;
  }
  return fmt::format("{:.1f}{}", static_cast<double>(n) / static_cast<double>(divisor), "KMGTPE"[index]);
}

std::string FormatSeconds(int64_t seconds) {
  if (seconds == 0) return "0s";
  const bool negative = seconds < 0;
  const int64_t s = negative ? -seconds : seconds;
  std::string text = negative ? "-" : "";
  if (s >= 3600) return text + fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
  if (s >= 60) return text + fmt::format("{}m{}s", s / 60, s % 60);
  return text + fmt::format("{}s", s);
}

std::string HandshakeAge(const util::Time& last, const util::Time& now) {
  if (last.IsZero()) return "-";
  return FormatSeconds(static_cast<int64_t>(std::round(now.SecondsSince(last))));
}

util::Result<std::string> GetIfIP(const std::string& name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    auto err = util::Fail(fmt::format("list addresses of {}: {}", name, util::ErrnoText(errno)));
    logging::Error("{}", err.error().msg);
    return err;
  }
  std::string address;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || name != a->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    address = text;
    break;
  }
  ::freeifaddrs(list);
  return address;
}

std::string RenderWG(const WgScreenInput& in, std::string_view search, WgLayout layout) {
  if (in.devices.empty()) return "No WireGuard interfaces found\n";
  const NameLookup names = BuildNameLookup(in.config);
  std::string out;
  for (const auto& device : in.devices) {
    if (layout == WgLayout::Blocks) {
      RenderBlockDevice(out, in, device);
    } else {
      RenderTableDevice(out, in, device);
    }
    if (device.peers.empty()) continue;
    for (const models::WgPeer* p : OrderPeers(device.peers, names)) {
      const models::Peer& named = Lookup(names, p->PublicKey);
      if (!PassesFilter(search, named, *p)) continue;
      if (layout == WgLayout::Blocks) {
        RenderBlockPeer(out, in, named, *p);
      } else {
        RenderTablePeer(out, in, named, *p, layout == WgLayout::WideTable);
      }
    }
    out += "\n";
  }
  return out;
}

int StatusWG(std::string_view search) { return PrintScreen(search, WgLayout::Table); }
int StatusWGF(std::string_view search) { return PrintScreen(search, WgLayout::WideTable); }
int StatusWG1(std::string_view search) { return PrintScreen(search, WgLayout::Blocks); }

}  // namespace kv::screens
