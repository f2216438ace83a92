// The local administrator's password as the edge configuration stores it:
// libsodium's Argon2id hash string, never the password itself.
#include <sodium.h>

#include <mutex>

#include "emodels/emodels.h"

namespace kv::emodels {
namespace {

// Argon2id with 19 MiB and two passes: the usual floor for interactive
// logins, and small enough for the modest hardware an edge node runs on.
constexpr unsigned long long kOpsLimit = 2;
constexpr size_t kMemLimit = 19u << 20;

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Each hash takes its memory limit for the time it runs: one at a time, so
// that logins arriving together cannot add up to more.
std::mutex& HashMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

util::Result<std::string> HashAdminPassword(std::string_view password) {
  if (!SodiumReady()) return util::Fail("hash the administrator password: libsodium cannot start");
  char hash[crypto_pwhash_STRBYTES];
  std::lock_guard lock(HashMutex());
  if (crypto_pwhash_str(hash, password.data(), password.size(), kOpsLimit, kMemLimit) != 0)
    return util::Fail("hash the administrator password: out of memory");
  return std::string(hash);
}

bool IsAdminPasswordHash(const std::string& stored) {
  // -1 means "not a hash string this library knows"; 0 and 1 both parse.
  return SodiumReady() && crypto_pwhash_str_needs_rehash(stored.c_str(), kOpsLimit, kMemLimit) != -1;
}

bool AdminPasswordMatches(const std::string& stored_hash, std::string_view password) {
  if (!IsAdminPasswordHash(stored_hash)) return false;
  std::lock_guard lock(HashMutex());
  return crypto_pwhash_str_verify(stored_hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace kv::emodels
