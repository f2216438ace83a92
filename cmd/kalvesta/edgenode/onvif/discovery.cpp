// Sends one Probe from an unbound UDP socket and listens on that socket for
// the unicast ProbeMatches until the wait is over.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "logging/logging.h"
#include "onvif/onvif.h"
#include "uuid/uuid.h"

namespace kv::onvif {
namespace {

using Clock = std::chrono::steady_clock;

util::Result<in_addr> ParseIPv4(const std::string& text, std::string_view what) {
  in_addr addr{};
  if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return util::Fail(fmt::format("invalid {} \"{}\"", what, text));
  return addr;
}

util::Result<util::UniqueFd> OpenProbeSocket(const ProbeOptions& options) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return util::Fail("udp socket: " + util::ErrnoText(errno));
  if (!options.interface_address.empty()) {
    auto interface = ParseIPv4(options.interface_address, "interface address");
    if (!interface) return std::unexpected(interface.error());
    if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &*interface, sizeof *interface) != 0) {
      return util::Fail(fmt::format("multicast interface {}: {}", options.interface_address, util::ErrnoText(errno)));
    }
  }
  return fd;
}

util::Status SendProbe(int fd, const ProbeOptions& options, const std::string& probe) {
  auto group = ParseIPv4(options.group, "multicast group");
  if (!group) return std::unexpected(group.error());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(options.port);
  to.sin_addr = *group;
  if (::sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    return util::Fail(fmt::format("sending the probe to {}:{}: {}", options.group, options.port, util::ErrnoText(errno)));
  }
  return {};
}

// Adds the devices of one answer, keeping the first answer of each ID.
void Merge(std::vector<Device>& devices, std::vector<Device> answer) {
  for (auto& device : answer) {
    const bool known = std::ranges::any_of(devices, [&](const Device& d) { return d.ID == device.ID; });
    if (!known) devices.push_back(std::move(device));
  }
}

std::vector<Device> CollectAnswers(int fd, std::chrono::milliseconds wait, const std::string& message_id) {
  std::vector<Device> devices;
  std::string buffer(kMaxAnswerBytes + 1, '\0');
  const auto deadline = Clock::now() + wait;
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // MSG_TRUNC reports the datagram's full length, so an oversized one is
    // recognised and dropped rather than parsed cut short.
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0 || static_cast<std::size_t>(n) > kMaxAnswerBytes) continue;
    Merge(devices, ParseProbeMatches(std::string_view(buffer.data(), static_cast<std::size_t>(n)), message_id));
  }
  return devices;
}

}  // namespace

util::Result<std::vector<Device>> DiscoverOnvifDevices() { return DiscoverOnvifDevices(ProbeOptions{}); }

util::Result<std::vector<Device>> DiscoverOnvifDevices(const ProbeOptions& options) {
  auto fd = OpenProbeSocket(options);
  if (!fd) return std::unexpected(fd.error());
  const std::string message_id = "urn:uuid:" + uuid::NewRandomUUID();
  if (auto sent = SendProbe(fd->get(), options, BuildProbe(message_id)); !sent) return std::unexpected(sent.error());
  auto devices = CollectAnswers(fd->get(), options.wait, message_id);
  logging::Debug("ONVIF probe {} found {} devices", message_id, devices.size());
  if (devices.empty()) return util::Fail("no devices discovered");
  return devices;
}

}  // namespace kv::onvif
