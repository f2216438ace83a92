// The relay host's switches: IPv4 forwarding through sysctl, shared with the
// edge node's port forwarding, and the order in which enabling and disabling
// use it around the NAT tables. The first user to need forwarding keeps the
// value it found in a small file beside the configuration, so the last one
// can put it back and a failed enable can undo itself.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/config.h"
#include "logging/logging.h"
#include "relay/detail.h"
#include "relay/relay.h"

namespace kv::relay {
namespace {

constexpr const char* kForwardingFailed = "Failed to determine if IP forwarding is enabled";

const char* OnOff(bool on) { return on ? "on" : "off"; }

// ---------------------------------------------------------------- kept forwarding value

// The kept value; nothing when no file is there.
util::Result<std::optional<bool>> ReadForwardingRecord() {
  if (::access(ForwardingRecordFile().c_str(), F_OK) != 0 && errno == ENOENT) return std::nullopt;
  auto text = util::ReadFile(ForwardingRecordFile());
  if (!text) return std::unexpected(text.error());
  const std::string value = util::TrimSpace(*text);
  if (value != "0" && value != "1")
    return util::Fail(fmt::format("{} holds \"{}\", not 0 or 1", ForwardingRecordFile(), value));
  return value == "1";
}

util::Status WriteForwardingRecord(bool on) {
  const std::string& path = ForwardingRecordFile();
  const util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return util::Fail(fmt::format("create {}: {}", path, util::ErrnoText(errno)));
  const std::string text = on ? "1\n" : "0\n";
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd.get()) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return util::Fail(fmt::format("write {}: {}", path, util::ErrnoText(err)));
  }
  return {};
}

util::Status RemoveForwardingRecord() {
  if (::unlink(ForwardingRecordFile().c_str()) != 0 && errno != ENOENT)
    return util::Fail(fmt::format("remove {}: {}", ForwardingRecordFile(), util::ErrnoText(errno)));
  return {};
}

// Forwarding set to the value and read back.
util::Status SwitchForwarding(bool on) {
  const auto set = SetupIPForwarding(on);
  auto now = IsIPForwardingEnabled();
  if (!now) {
    logging::Debug(kForwardingFailed);
    return std::unexpected(now.error());
  }
  if (*now == on) return {};
  return util::Fail(fmt::format("IP forwarding stays {}{}", OnOff(*now), set ? "" : ": " + set.error().msg));
}

// What switching forwarding on did, so a failed enable can undo it.
struct ForwardingSwitch {
  bool wrote_record = false;
  bool switched_on = false;
};

// Forwarding on, the value found kept first unless an earlier user kept one
// (a restart loses the tables but not that file).
util::Result<ForwardingSwitch> KeepAndSwitchOnForwarding(std::vector<std::string>& done) {
  ForwardingSwitch change;
  auto found = IsIPForwardingEnabled();
  if (!found) {
    logging::Debug(kForwardingFailed);
    return util::Fail("cannot read IP forwarding: " + found.error().msg);
  }
  auto kept = ReadForwardingRecord();
  if (!kept) return util::Fail("cannot read the kept IP forwarding value: " + kept.error().msg);
  if (!*kept) {
    if (auto written = WriteForwardingRecord(*found); !written)
      return util::Fail("cannot keep the IP forwarding value: " + written.error().msg);
    change.wrote_record = true;
    done.push_back(fmt::format("IP forwarding was {}: kept in {} for uninstall", OnOff(*found), ForwardingRecordFile()));
  }
  if (*found) return change;
  if (auto on = SwitchForwarding(true); !on) {
    if (change.wrote_record) (void)RemoveForwardingRecord();
    return util::Fail("cannot switch IP forwarding on: " + on.error().msg);
  }
  change.switched_on = true;
  done.push_back("IP forwarding switched on");
  return change;
}

// ---------------------------------------------------------------- enabling

// One enable: the steps taken so far, so that a failure undoes them.
class Enabling {
 public:
  HostChange Run() {
    if (IsNatMasqConfigured()) return {};
    logging::Debug("Starting NAT masquerading");
    if (auto forwarding = EnsureForwardingOn(); !forwarding) return Failed(forwarding.error().msg);
    logging::Debug("IP forwarding is enabled: {}", true);

    if (!IsNftablesInstalled()) {
      logging::Debug("nftables is not installed");
      return Failed("nftables is not installed");
    }
    logging::Debug("nftables is installed: {}", true);
    // Our tables need only the kernel. The nftables service is left alone:
    // starting it loads a file that flushes every table of the host.
    if (!IsNftablesRunning()) {
      logging::Debug("nftables is running: {}", false);
      return Failed("the kernel's nftables does not answer");
    }
    logging::Debug("nftables is running: {}", true);
    logging::Debug("Kalvesta NAT is not configured.");
    if (auto set = SetupNatMasqForward(); !set) {
      logging::Debug("Failed to setup Wireguard NAT");
      return Failed(fmt::format("cannot make the nftables tables {} and {}: {}", kNatTable, kForwardTable,
                                set.error().msg));
    }
    change_.done.push_back(fmt::format("Made the nftables tables {} and {}", kNatTable, kForwardTable));
    return std::move(change_);
  }

 private:
  util::Status EnsureForwardingOn() {
    auto kept = KeepAndSwitchOnForwarding(change_.done);
    if (!kept) return std::unexpected(kept.error());
    forwarding_ = *kept;
    return {};
  }

  // Forwarding back as found and the kept value forgotten when this enable
  // made them; the failure says what could not be undone.
  HostChange Failed(std::string why) {
    bool restored = true;
    if (forwarding_.switched_on) {
      auto off = SwitchForwarding(false);
      restored = off.has_value();
      if (restored) change_.done.push_back("IP forwarding switched back off");
      else why += "; cannot switch IP forwarding back off: " + off.error().msg;
    }
    // A value still to be put back stays kept for uninstall.
    if (forwarding_.wrote_record && restored) {
      if (auto removed = RemoveForwardingRecord(); !removed) why += "; " + removed.error().msg;
    }
    change_.status = util::Fail(std::move(why));
    return std::move(change_);
  }

  HostChange change_;
  ForwardingSwitch forwarding_;
};

// ---------------------------------------------------------------- disabling

// Who still needs forwarding once the caller's table is gone: the relay host
// or the edge node's port forwarding, each known by its table.
const char* RemainingForwardingUser() {
  if (IPv4TableExists(kNatTable)) return "the relay host";
  if (IPv4TableExists(kEdgeTable)) return "the edge node's port forwarding";
  return nullptr;
}

// Forwarding as kept by its first user, then the kept value forgotten,
// unless another user still needs it; without a kept value, forwarding is
// left as it is: whatever set it, it was not known to be us.
util::Status RestoreForwarding(HostChange& change) {
  auto kept = ReadForwardingRecord();
  if (!kept) return util::Fail("cannot read the kept IP forwarding value: " + kept.error().msg);
  auto now = IsIPForwardingEnabled();
  if (!now) {
    logging::Debug(kForwardingFailed);
    return util::Fail("cannot read IP forwarding: " + now.error().msg);
  }
  if (!*kept) {
    change.done.push_back(fmt::format("IP forwarding left {}: no value was kept at install", OnOff(*now)));
    return {};
  }
  if (const char* user = RemainingForwardingUser(); user != nullptr && *now) {
    change.done.push_back(fmt::format("IP forwarding left on: {} still uses it", user));
    return {};
  }
  if (**kept != *now) {
    if (*now) logging::Debug("IP forwarding is enabled");
    if (auto set = SwitchForwarding(**kept); !set)
      return util::Fail(fmt::format("cannot switch IP forwarding back {}: {}", OnOff(**kept), set.error().msg));
    change.done.push_back(fmt::format("IP forwarding switched back {}, as found at install", OnOff(**kept)));
  } else {
    change.done.push_back(fmt::format("IP forwarding left {}, as found at install", OnOff(**kept)));
  }
  logging::Debug("IP forwarding is enabled: {}", **kept);
  return RemoveForwardingRecord();
}

}  // namespace

const std::string& ForwardingRecordFile() {
  static const std::string path = std::string(config::ConfigDir) + "/relay-ip-forward";
  return path;
}

HostChange RelayEnableLinux() { return Enabling().Run(); }

util::Status NeedForwarding(std::vector<std::string>& done) {
  auto switched = KeepAndSwitchOnForwarding(done);
  if (!switched) return std::unexpected(switched.error());
  return {};
}

util::Status ReleaseForwarding(std::vector<std::string>& done) {
  HostChange change;
  auto restored = RestoreForwarding(change);
  done.insert(done.end(), change.done.begin(), change.done.end());
  return restored;
}

HostChange RelayDisableLinux() {
  HostChange change;
  const bool tables = IsNatMasqConfigured();
  const auto kept = ReadForwardingRecord();
  if (!tables && kept && !*kept) return change;  // nothing of ours is there
  logging::Debug("Stopping NAT masquerading");
  std::vector<std::string> failures;
  if (tables) {
    logging::Debug("Wireguard NAT is configured.");
    if (auto removed = TeardownNatForward(); removed) {
      change.done.push_back(fmt::format("Removed the nftables tables {} and {}", kNatTable, kForwardTable));
    } else {
      logging::Debug("Failed to teardown Wireguard NAT");
      failures.push_back("cannot remove the nftables tables: " + removed.error().msg);
    }
  }
  if (auto restored = RestoreForwarding(change); !restored) failures.push_back(restored.error().msg);
  if (!failures.empty()) change.status = util::Fail(fmt::format("{}", fmt::join(failures, "; ")));
  return change;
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

}  // namespace kv::relay
