// The machine's stable identity.
#pragma once

#include <string>

namespace kv::uuid {

// The root file system's UUID from /etc/fstab, else /etc/system.guid, else a
// new random UUID saved to /etc/system.guid. Never fails.
std::string GetUUID();
// The same rule on other files, for tests.
std::string GetUUIDFrom(const std::string& fstab_path, const std::string& guid_path);

// The UUID of the "/" line of an fstab text, or empty.
std::string RootUUIDFromFstab(const std::string& fstab_text);
// A random version 4 UUID in lower-case 36-character form.
std::string NewRandomUUID();

}  // namespace kv::uuid
