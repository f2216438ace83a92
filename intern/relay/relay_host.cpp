// The relay host's switches: IPv4 forwarding through sysctl, the nftables
// service through nft and systemctl, and the order in which enabling and
// disabling use them around the NAT tables. Enabling keeps the forwarding
// value it found in a small file beside the configuration, so disabling can
// put it back and a failed enable can undo itself.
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
    const auto was_running = EnsureNftablesRunning();
    if (!was_running) return Failed(was_running.error().msg);
    logging::Debug("nftables is running: {}", *was_running);

    // Starting the service may have loaded tables of ours from its own
    // configuration: they are replaced by fresh ones.
    if (IsNatMasqConfigured()) {
      logging::Debug("Kalvesta NAT is already configured.");
      if (auto removed = TeardownNatForward(); !removed) {
        logging::Debug("Failed to teardown Wireguard NAT");
        return Failed("cannot remove the nftables tables the service loaded: " + removed.error().msg);
      }
    } else {
      logging::Debug("Kalvesta NAT is not configured.");
    }
    if (auto set = SetupNatMasqForward(); !set) {
      logging::Debug("Failed to setup Wireguard NAT");
      return Failed(fmt::format("cannot make the nftables tables {} and {}: {}", kNatTable, kForwardTable,
                                set.error().msg));
    }
    change_.done.push_back(fmt::format("Made the nftables tables {} and {}", kNatTable, kForwardTable));
    return std::move(change_);
  }

 private:
  // Forwarding on, the value found kept first unless an earlier enable kept
  // one (a restart loses the tables but not that file).
  util::Status EnsureForwardingOn() {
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
      wrote_record_ = true;
      change_.done.push_back(
          fmt::format("IP forwarding was {}: kept in {} for uninstall", OnOff(*found), ForwardingRecordFile()));
    }
    if (*found) return {};
    if (auto on = SwitchForwarding(true); !on) return util::Fail("cannot switch IP forwarding on: " + on.error().msg);
    switched_on_ = true;
    change_.done.push_back("IP forwarding switched on");
    return {};
  }

  // The service running, started when its configuration is valid. Answers
  // whether it was running before.
  util::Result<bool> EnsureNftablesRunning() {
    if (IsNftablesRunning()) return true;
    if (!IsNftablesConfigValid(kNftablesConfig)) {
      logging::Debug("nftables exisitng configuration is not valid");
      return util::Fail(fmt::format("cannot start nftables: {} is not valid", kNftablesConfig));
    }
    logging::Debug("Starting nftables...");
    if (auto started = StartNftables(); !started) {
      logging::Debug("Failed to start nftables");
      return util::Fail("cannot start nftables: " + started.error().msg);
    }
    // Not stopped again on failure: stopping the service empties the
    // host's whole ruleset, not only what starting it loaded.
    change_.done.push_back("nftables started");
    return false;
  }

  // Forwarding back as found and the kept value forgotten when this enable
  // made them; the failure says what could not be undone.
  HostChange Failed(std::string why) {
    bool restored = true;
    if (switched_on_) {
      auto off = SwitchForwarding(false);
      restored = off.has_value();
      if (restored) change_.done.push_back("IP forwarding switched back off");
      else why += "; cannot switch IP forwarding back off: " + off.error().msg;
    }
    // A value still to be put back stays kept for uninstall.
    if (wrote_record_ && restored) {
      if (auto removed = RemoveForwardingRecord(); !removed) why += "; " + removed.error().msg;
    }
    change_.status = util::Fail(std::move(why));
    return std::move(change_);
  }

  HostChange change_;
  bool wrote_record_ = false;
  bool switched_on_ = false;
};

// ---------------------------------------------------------------- disabling

// Forwarding as kept at enable, then the kept value forgotten; without one,
// forwarding is left as it is: whatever set it, it was not known to be us.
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
