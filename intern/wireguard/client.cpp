// The control client: picks the UAPI socket when the device has one, else
// the kernel's generic netlink family.
#include <net/if.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "logging/logging.h"
#include "wireguard/control_codec.h"
#include "wireguard/wireguard.h"

namespace kv::wireguard {
namespace {

constexpr std::string_view kSocketSuffix = ".sock";

// An interface name, which also becomes part of a socket path.
util::Status CheckName(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == ".." ||
      name.find_first_of("/\n\t :") != std::string::npos || name.find('\0') != std::string::npos)
    return util::Fail(fmt::format("wireguard: invalid device name {:?}", name));
  return {};
}

std::string DeviceContext(const std::string& name) { return fmt::format("wireguard: device {}: ", name); }

// Names of the sockets in the UAPI directory; a missing directory has none.
std::vector<std::string> UapiNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code type_ec;
    const std::string file = entry.path().filename().string();
    if (!entry.is_socket(type_ec) || !file.ends_with(kSocketSuffix)) continue;
    names.push_back(file.substr(0, file.size() - kSocketSuffix.size()));
  }
  std::ranges::sort(names);
  return names;
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

util::Result<Client> Client::Open(ClientOptions options) { return Client(std::move(options)); }

void Client::Close() {
  netlink_.reset();
  family_ = 0;
}

std::string Client::UapiPath(const std::string& name) const {
  return (std::filesystem::path(options_.uapi_dir) / (name + std::string(kSocketSuffix))).string();
}

util::Result<std::vector<wireguard::Device>> Client::Devices() {
  std::vector<wireguard::Device> devices;
  for (const auto& name : UapiNames(options_.uapi_dir)) {
    if (!CheckName(name)) continue;
    auto dev = Device(name);
    if (!dev) {
      // A daemon that died leaves its socket behind.
      logging::Debug("wireguard: skipping device {}: {}", name, dev.error().msg);
      continue;
    }
    devices.push_back(std::move(*dev));
  }
  return devices;
}

util::Result<wireguard::Device> Client::Device(const std::string& name) {
  if (auto ok = CheckName(name); !ok) return std::unexpected(ok.error());
  const std::string path = UapiPath(name);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return NetlinkDevice(name);
  auto reply = uapi::Exchange(path, uapi::kGetRequest, options_.timeout);
  if (!reply) return util::Wrap(DeviceContext(name), reply.error());
  auto dev = uapi::DecodeGet(*reply, name);
  if (!dev) return util::Wrap(DeviceContext(name), dev.error());
  return dev;
}

bool Client::DeviceAnswers(const std::string& name) {
  if (!CheckName(name)) return false;
  const std::string path = UapiPath(name);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return NetlinkDevice(name).has_value();
  auto reply = uapi::Exchange(path, uapi::kEmptySetRequest, options_.timeout);
  return reply && uapi::DecodeSet(*reply).has_value();
}

util::Status Client::ConfigureDevice(const std::string& name, const DeviceConfig& cfg) {
  if (auto ok = CheckName(name); !ok) return ok;
  const std::string path = UapiPath(name);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return NetlinkConfigure(name, cfg);
  auto request = uapi::EncodeSet(cfg);
  if (!request) return util::Wrap(DeviceContext(name), request.error());
  auto reply = uapi::Exchange(path, *request, options_.timeout);
  if (!reply) return util::Wrap(DeviceContext(name), reply.error());
  if (auto done = uapi::DecodeSet(*reply); !done) return util::Wrap(DeviceContext(name), done.error());
  return {};
}

// ---------------------------------------------------------------- netlink

util::Status Client::EnsureNetlink() {
  if (!netlink_) {
    auto conn = options_.open_netlink ? options_.open_netlink() : genl::OpenKernelConn(options_.timeout);
    if (!conn) return std::unexpected(conn.error());
    netlink_ = std::move(*conn);
  }
  if (family_ != 0) return {};
  auto answer = netlink_->Exchange(genl::EncodeGetFamily(++seq_));
  if (!answer) return std::unexpected(answer.error());
  auto family = genl::DecodeGetFamily(*answer);
  if (!family) return std::unexpected(family.error());
  family_ = *family;
  return {};
}

util::Result<wireguard::Device> Client::NetlinkDevice(const std::string& name) {
  if (auto ok = EnsureNetlink(); !ok) return util::Wrap(DeviceContext(name), ok.error());
  auto answer = netlink_->Exchange(genl::EncodeGetDevice(family_, ++seq_, name));
  if (!answer) return util::Wrap(DeviceContext(name), answer.error());
  auto dev = genl::DecodeGetDevice(*answer);
  if (!dev) return util::Wrap(DeviceContext(name), dev.error());
  return dev;
}

util::Status Client::NetlinkConfigure(const std::string& name, const DeviceConfig& cfg) {
  if (auto ok = EnsureNetlink(); !ok) return util::Wrap(DeviceContext(name), ok.error());
  auto messages = genl::EncodeSetDevice(family_, seq_ + 1, name, cfg);
  if (!messages) return util::Wrap(DeviceContext(name), messages.error());
  for (const auto& message : *messages) {
    ++seq_;
    auto answer = netlink_->Exchange(message);
    if (!answer) return util::Wrap(DeviceContext(name), answer.error());
    if (auto done = genl::DecodeAck(*answer); !done) return util::Wrap(DeviceContext(name), done.error());
  }
  return {};
}

}  // namespace kv::wireguard
