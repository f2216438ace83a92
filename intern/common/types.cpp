// The type names of the channel and their registry.
#include <array>
#include <atomic>

#include "common/detail.h"

namespace kv::common {
namespace {

// Indexed like the alternatives of Value.
constexpr std::array<std::string_view, std::variant_size_v<Value>> kTypeNames = {
    "nil",      "text",      "flag",     "int",         "float",  "AgentState",
    "AppState", "Config",    "Credentials", "Peer",     "Relay",  "Wireguard",
    "PeerList", "RelayList", "Time",     "WgPeer",      "WgPeerMap", "Auth",
};

std::atomic<bool> registered{false};

}  // namespace

std::string_view TypeName(std::size_t variant_index) {
  return variant_index < kTypeNames.size() ? kTypeNames[variant_index] : "invalid";
}

// The names are fixed by Value; registering opens the record types to the
// codec, so a program that forgot to register fails loudly on its first call.
void RegisterTypes() { registered.store(true, std::memory_order_release); }

std::vector<std::string> RegisteredTypeNames() {
  if (!registered.load(std::memory_order_acquire)) return {};
  return {kTypeNames.begin() + kBuiltinCount, kTypeNames.end()};
}

std::string ArgTypeMismatch(const std::string& key, std::string_view have, std::string_view want) {
  const auto with_article = [](std::string_view name) {
    const bool vowel = !name.empty() && std::string_view("aeiouAEIOU").find(name[0]) != std::string_view::npos;
    return std::string(vowel ? "an " : "a ") + std::string(name);
  };
  return "argument \"" + key + "\" is " + with_article(have) + ", not " + with_article(want);
}

bool IsRegistered(std::size_t variant_index) {
  return variant_index < kBuiltinCount ||
         (variant_index < kTypeNames.size() && registered.load(std::memory_order_acquire));
}

std::optional<std::size_t> IndexOfTag(std::string_view tag) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i)
    if (kTypeNames[i] == tag) return IsRegistered(i) ? std::optional(i) : std::nullopt;
  return std::nullopt;
}

}  // namespace kv::common
