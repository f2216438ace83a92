// What a host worker learns of one address before and after its port scan,
// and how that lands in the device's record.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <ranges>

#include "elib/elib.h"
#include "netwk/netwk.h"
#include "scanner/scanner.h"

namespace kv::scanner {
namespace {

std::string ServiceWord(int port) {
  const auto name = elib::PortName(port);
  return name ? std::string(*name) : "unknown";
}

void AddOrRefreshPort(std::vector<emodels::Port>& ports, int port_num, const util::Time& now) {
  auto reversed = ports | std::views::reverse;
  const auto last = std::ranges::find(reversed, port_num, &emodels::Port::PortNum);
  if (last != reversed.end()) {
    last->Updated = now;
    return;
  }
  emodels::Port port;
  port.Name = port.Service = ServiceWord(port_num);
  port.PortNum = port_num;
  port.Protocol = "tcp";
  port.Updated = now;
  ports.push_back(std::move(port));
}

void AddOrRefreshForward(emodels::Node& node, int port_num, const util::Time& now) {
  const auto found = std::ranges::find(node.Forwards, port_num, &emodels::Forward::PortNum);
  if (found != node.Forwards.end()) {
    found->Updated = now;
    return;
  }
  emodels::Forward proposal = emodels::NewForward(node, port_num, ServiceWord(port_num));
  proposal.Updated = now;  // a proposal, never switched on by a scan
  node.Forwards.push_back(std::move(proposal));
}

}  // namespace

bool Ping(const std::string& address) {
  // Only an address can reach ping's argument list, never an option.
  if (!netwk::IsDottedIPv4(address)) return false;
  return util::Run({"ping", "-c", "1", "-W", "1", address}, {.timeout = std::chrono::seconds(5)}).has_value();
}

std::string ReverseName(const std::string& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return "unknown";
  char host[NI_MAXHOST] = {};
  const int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                               NI_NAMEREQD);
  if (rc != 0) return "unknown";
  return CleanHostname(host);
}

std::string CleanHostname(std::string_view name) {
  constexpr std::string_view kLocalDomain = ".localdomain";
  std::string cleaned(name);
  for (size_t at = cleaned.find(kLocalDomain); at != std::string::npos; at = cleaned.find(kLocalDomain, at)) {
    cleaned.erase(at, kLocalDomain.size());
  }
  if (cleaned.ends_with('.')) cleaned.pop_back();
  return cleaned;
}

void FillNode(emodels::Node& node, const Job& job, const HostFacts& facts, const util::Time& now) {
  if (node.Name.empty()) node.Name = facts.hostname;
  node.Hostname = facts.hostname;
  node.IP = job.address;
  node.Network = job.network;
  node.MAC = facts.mac;
  node.Vendor = facts.vendor;
  node.IPint = netwk::IPtoInt(job.address);
  node.Updated = now;
}

void MergeOpenPorts(emodels::Node& node, const std::vector<int>& open_ports, const util::Time& now) {
  for (const int port : open_ports) {
    AddOrRefreshPort(node.Ports, port, now);
    AddOrRefreshForward(node, port, now);
  }
}

}  // namespace kv::scanner
