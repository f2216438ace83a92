// The agent's unit for the host's service manager: one text for the
// packages and for `kalvesta install`, which differ only in the program's
// path. The edge node's unit also lets it write /etc/hosts.
#pragma once

#include <string>

namespace kv::unitfile {

enum class NodeKind { Client, EdgeNode };

// The unit's file name, "kalvesta.service".
inline constexpr const char* kUnitName = "kalvesta.service";
// Where `kalvesta install` writes it, and where a package puts it.
inline constexpr const char* kLocalUnitDir = "/etc/systemd/system";
inline constexpr const char* kPackageUnitDir = "/lib/systemd/system";

std::string RenderUnit(const std::string& executable, NodeKind kind);

}  // namespace kv::unitfile
