#include "unitfile/unitfile.h"

#include <fmt/format.h>

#include "config/config.h"

namespace kv::unitfile {
namespace {

// What the agent writes besides its own folders: the edge node keeps the
// host's name on its line of /etc/hosts.
std::string_view ExtraWritablePaths(NodeKind kind) { return kind == NodeKind::EdgeNode ? " /etc/hosts" : ""; }

// Raw sockets (ping, the scanner's nmap), interfaces, routes and nftables,
// the ports below 1024 (the edge site's 88), the log's group, and the way
// into each desktop user's private /run/user/UID to reach the desktop
// program's socket. No module loading: the kernel loads the nftables and
// WireGuard modules itself when they are first used.
constexpr std::string_view kCapabilities =
    "CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE CAP_CHOWN CAP_DAC_READ_SEARCH";

}  // namespace

std::string RenderUnit(const std::string& executable, NodeKind kind) {
  return fmt::format(
      "[Unit]\n"
      "Description=Kalvesta mesh agent\n"
      "Documentation=https://docs.kalvesta.net\n"
      "ConditionFileIsExecutable={exe}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      // A crash is restarted; five within five minutes stop the loop.
      "StartLimitIntervalSec=300\n"
      "StartLimitBurst=5\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={exe}\n"
      // The later file wins where both set a variable.
      "EnvironmentFile=-{legacy}\n"
      "EnvironmentFile=-{defaults}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      // The agent's socket folder; wireguard-go's, which other tunnels of
      // the host may share, so neither is removed at stop.
      "RuntimeDirectory=kalvesta wireguard\n"
      "RuntimeDirectoryMode=0755\n"
      "RuntimeDirectoryPreserve=yes\n"
      "LogsDirectory=kalvesta\n"
      "ConfigurationDirectory=kalvesta\n"
      "ConfigurationDirectoryMode=0755\n"
      "UMask=0022\n"
      "CapabilityBoundingSet={caps}\n"
      "NoNewPrivileges=yes\n"
      "ProtectSystem=strict\n"
      "ReadWritePaths=/etc/kalvesta{writable}\n"
      // Read-only rather than hidden: a program installed from a build
      // folder under /home must still start.
      "ProtectHome=read-only\n"
      // Nothing of the agent's is in /tmp; left the host's all the same,
      // as earlier installations kept the desktop program's socket there.
      "PrivateTmp=no\n"
      "DevicePolicy=closed\n"
      "DeviceAllow=/dev/net/tun rw\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "PrivateIPC=yes\n"
      "KeyringMode=private\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK AF_PACKET\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "SystemCallArchitectures=native\n"
      "SystemCallFilter=@system-service\n"
      "SystemCallErrorNumber=EPERM\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      fmt::arg("exe", executable), fmt::arg("legacy", config::kLegacySettingsFile), fmt::arg("defaults", config::kSettingsFile),
      fmt::arg("caps", kCapabilities), fmt::arg("writable", ExtraWritablePaths(kind)));
}

}  // namespace kv::unitfile
