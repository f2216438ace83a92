// The relay host's switches: IPv4 forwarding through sysctl, the nftables
// service through nft and systemctl, and the order in which enabling and
// disabling use them around the NAT tables.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "logging/logging.h"
#include "relay/detail.h"
#include "relay/relay.h"

namespace kv::relay {
namespace {

constexpr const char* kForwardingFailed = "Failed to determine if IP forwarding is enabled";

// Forwarding switched on when it is off; the state after the switch, or
// nothing when the state cannot be read.
std::optional<bool> EnsureForwardingOn() {
  auto on = IsIPForwardingEnabled();
  if (on && !*on) {
    (void)SetupIPForwarding(true);  // the second reading tells whether it worked
    on = IsIPForwardingEnabled();
  }
  if (!on) {
    logging::Debug(kForwardingFailed);
    return std::nullopt;
  }
  return *on;
}

std::optional<bool> EnsureForwardingOff() {
  auto on = IsIPForwardingEnabled();
  if (on && *on) {
    logging::Debug("IP forwarding is enabled");
    (void)SetupIPForwarding(false);
    on = IsIPForwardingEnabled();
  }
  if (!on) {
    logging::Debug(kForwardingFailed);
    return std::nullopt;
  }
  return *on;
}

// The service running, started when its configuration is valid. Answers
// whether it was running before, or nothing when it cannot be started.
std::optional<bool> EnsureNftablesRunning() {
  const bool running = IsNftablesRunning();
  if (running) return true;
  if (!IsNftablesConfigValid(kNftablesConfig)) {
    logging::Debug("nftables exisitng configuration is not valid");
    return std::nullopt;
  }
  logging::Debug("Starting nftables...");
  if (auto started = StartNftables(); !started) {
    logging::Debug("Failed to start nftables");
    return std::nullopt;
  }
  return false;
}

}  // namespace

void RelayEnableLinux() {
  if (IsNatMasqConfigured()) return;
  logging::Debug("Starting NAT masquerading");
  const auto forwarding = EnsureForwardingOn();
  if (!forwarding) return;
  // Later steps go on even when forwarding is still off.
  logging::Debug("IP forwarding is enabled: {}", *forwarding);

  if (!IsNftablesInstalled()) {
    logging::Debug("nftables is not installed");
    return;
  }
  logging::Debug("nftables is installed: {}", true);
  const auto was_running = EnsureNftablesRunning();
  if (!was_running) return;
  logging::Debug("nftables is running: {}", *was_running);

  // Starting the service may have loaded tables of ours from its own
  // configuration; they are removed and the next call builds them afresh.
  if (IsNatMasqConfigured()) {
    logging::Debug("Kalvesta NAT is already configured.");
    if (auto removed = TeardownNatForward(); !removed) logging::Debug("Failed to teardown Wireguard NAT");
    return;
  }
  logging::Debug("Kalvesta NAT is not configured.");
  if (auto set = SetupNatMasqForward(); !set) logging::Debug("Failed to setup Wireguard NAT");
}

void RelayDisableLinux() {
  if (!IsNatMasqConfigured()) return;
  logging::Debug("Stopping NAT masquerading");
  const auto forwarding = EnsureForwardingOff();
  if (!forwarding) return;
  logging::Debug("IP forwarding is enabled: {}", *forwarding);
  if (IsNatMasqConfigured()) {
    logging::Debug("Wireguard NAT is configured.");
    if (auto removed = TeardownNatForward(); !removed) logging::Debug("Failed to teardown Wireguard NAT");
  }
}

util::Result<bool> IsIPForwardingEnabled() {
  auto out = util::Run({"sysctl", "net.ipv4.ip_forward"});
  if (!out) return std::unexpected(out.error());
  return out->out.find("= 1") != std::string::npos;
}

util::Status SetupIPForwarding(bool on) {
  auto out = util::Run({"sysctl", "-w", fmt::format("net.ipv4.ip_forward={}", on ? "1" : "0")});
  if (!out) return std::unexpected(out.error());
  return {};
}

bool IsNftablesInstalled() { return util::Run({"nft", "--version"}).has_value(); }

bool IsNftablesRunning() {
  auto out = util::Run({"systemctl", "is-active", "nftables"});
  return out && util::TrimSpace(out->out) == "active";
}

bool IsNftablesConfigValid(const std::string& path) {
  auto out = util::Run({"nft", "-c", "-f", path});
  if (!out) detail::Out() << fmt::format("Error checking nftables config: {}\n", out.error().msg);
  return out.has_value();
}

util::Status StartNftables() {
  auto out = util::Run({"systemctl", "start", "nftables"});
  if (!out) return std::unexpected(out.error());
  return {};
}

}  // namespace kv::relay
