// The smallest request between a device and the state another request would
// leave it in. Both sides are brought to one model of a device first (keys,
// endpoints and networks as values, each network held by one peer, a peer's
// networks in the order it took them), so that a device already as wanted
// gives an empty request and no peer is touched, nor its session reset, for
// nothing. A sync compares every peer of the device, so the model works on
// parsed values in hash maps and writes texts only for what changes.
#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "wireguard/control_codec.h"
#include "wireguard/wireguard.h"

namespace kv::wireguard {
namespace {

std::string_view BytesOf(const auto& array) {
  return {reinterpret_cast<const char*>(array.data()), array.size()};
}

struct KeyHash {
  size_t operator()(const Key& key) const noexcept { return std::hash<std::string_view>()(BytesOf(key)); }
};

struct PrefixHash {
  size_t operator()(const Prefix& prefix) const noexcept {
    return std::hash<std::string_view>()(BytesOf(prefix.ip.bytes)) ^ (size_t{prefix.bits} << 8 | prefix.ip.Size());
  }
};

// One peer as a device holds it.
struct PeerState {
  std::optional<Key> preshared_key;  // none when unset or zero
  std::optional<Endpoint> endpoint;
  int64_t keepalive_sec = 0;         // 0 off
  std::vector<Prefix> allowed_ips;   // in the order the peer took them
  bool operator==(const PeerState&) const = default;
};

struct DeviceState {
  std::optional<Key> private_key, public_key;  // none when unset or zero
  std::unordered_map<Key, PeerState, KeyHash> peers;
  std::unordered_map<Prefix, Key, PrefixHash> owners;  // network → the peer holding it
  std::vector<Key> listed;  // the peers in the order a device read listed them
};

// A device keeps a network with its host bits cleared.
Prefix Masked(Prefix prefix) {
  for (size_t i = 0; i < prefix.ip.Size(); ++i) {
    const int kept_bits = std::clamp(static_cast<int>(prefix.bits) - static_cast<int>(i) * 8, 0, 8);
    prefix.ip.bytes[i] &= static_cast<uint8_t>(0xff00 >> kept_bits);
  }
  return prefix;
}

std::optional<Key> NonZero(const Key& key) { return IsZeroKey(key) ? std::nullopt : std::optional(key); }

// ---------------------------------------------------------------- the model

void DropNetworks(DeviceState& state, PeerState& peer) {
  for (const auto& network : peer.allowed_ips) state.owners.erase(network);
  peer.allowed_ips.clear();
}

void ErasePeer(DeviceState& state, const Key& key) {
  const auto found = state.peers.find(key);
  if (found == state.peers.end()) return;
  DropNetworks(state, found->second);
  state.peers.erase(found);
}

// The network goes to the end of the peer's list, whoever held it: a device
// moves a network to the last peer that names it, and a network named again
// by the same peer to the end of that peer's list.
void Claim(DeviceState& state, const Key& key, PeerState& peer, const Prefix& network) {
  auto [owner, fresh] = state.owners.try_emplace(network, key);
  if (!fresh) {
    std::erase(state.peers.at(owner->second).allowed_ips, network);
    owner->second = key;
  }
  peer.allowed_ips.push_back(network);
}

void SetPrivateKey(DeviceState& state, const std::optional<Key>& private_key) {
  if (private_key == state.private_key) return;
  state.private_key = private_key;
  state.public_key = private_key ? std::optional(PublicKeyOf(*private_key)) : std::nullopt;
  // A device drops the peer that has its own new public key.
  if (state.public_key) ErasePeer(state, *state.public_key);
}

void ApplyPeer(DeviceState& state, const CheckedPeer& entry) {
  if (entry.public_key == state.public_key) return;  // a device takes no peer with its own key
  if (entry.remove) return ErasePeer(state, entry.public_key);
  auto found = state.peers.find(entry.public_key);
  if (found == state.peers.end()) {
    if (entry.update_only) return;
    found = state.peers.emplace(entry.public_key, PeerState{}).first;
  }
  PeerState& peer = found->second;
  if (entry.preshared_key) peer.preshared_key = NonZero(*entry.preshared_key);
  if (entry.endpoint) peer.endpoint = entry.endpoint;
  if (entry.keepalive_sec) peer.keepalive_sec = *entry.keepalive_sec;
  if (entry.replace_allowed_ips) DropNetworks(state, peer);
  for (const auto& network : entry.allowed_ips) Claim(state, entry.public_key, peer, Masked(network));
}

// What the request leaves the device in, entry by entry as a device applies it.
DeviceState Apply(DeviceState state, const CheckedConfig& request) {
  if (request.private_key) SetPrivateKey(state, NonZero(*request.private_key));
  if (request.replace_peers) {
    state.peers.clear();
    state.owners.clear();
  }
  state.peers.reserve(state.peers.size() + request.peers.size());
  state.owners.reserve(state.owners.size() + request.peers.size());
  for (const CheckedPeer& entry : request.peers) ApplyPeer(state, entry);
  return state;
}

util::Result<std::optional<Key>> SecretOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto key = KeyFromBase64(text);
  if (!key) return std::unexpected(key.error());
  return NonZero(*key);
}

util::Status AddSeenPeer(DeviceState& state, const models::WgPeer& seen) {
  auto key = KeyFromBase64(seen.PublicKey);
  auto preshared_key = SecretOf(seen.PresharedKey);
  if (!key || !preshared_key) return util::Fail("unreadable key");
  state.listed.push_back(*key);
  PeerState& peer = state.peers[*key];
  peer.preshared_key = *preshared_key;
  if (!seen.Endpoint.empty()) {
    auto endpoint = ParseEndpoint(seen.Endpoint);
    if (!endpoint) return std::unexpected(endpoint.error());
    peer.endpoint = *endpoint;
  }
  peer.keepalive_sec = seen.PersistentKeepaliveInterval / 1'000'000'000;
  for (const auto& text : seen.AllowedIPs) {
    auto network = ParsePrefix(text);
    if (!network) return std::unexpected(network.error());
    Claim(state, *key, peer, Masked(*network));
  }
  return {};
}

// The device as read; an error only for texts no reader of ours writes.
util::Result<DeviceState> StateOf(const Device& device) {
  DeviceState state;
  state.peers.reserve(device.peers.size());
  state.owners.reserve(device.peers.size());
  state.listed.reserve(device.peers.size());
  auto private_key = SecretOf(device.private_key);
  if (!private_key) return std::unexpected(private_key.error());
  state.private_key = *private_key;
  // The reader derives the public key; work it out only when it is missing.
  auto public_key = KeyFromBase64(device.public_key);
  if (state.private_key) state.public_key = public_key ? *public_key : PublicKeyOf(*state.private_key);
  for (const models::WgPeer& seen : device.peers)
    if (auto added = AddSeenPeer(state, seen); !added) return std::unexpected(added.error());
  return state;
}

// ---------------------------------------------------------------- the difference, as texts

PeerConfig Removal(const Key& key) { return PeerConfig{.public_key = KeyToBase64(key), .remove = true}; }

std::vector<std::string> Texts(const std::vector<Prefix>& networks) {
  std::vector<std::string> texts;
  texts.reserve(networks.size());
  for (const auto& network : networks) texts.push_back(network.Text());
  return texts;
}

// All of a peer, for a device that does not have it.
PeerConfig WholePeer(const Key& key, const PeerState& peer) {
  PeerConfig entry{.public_key = KeyToBase64(key), .replace_allowed_ips = true, .allowed_ips = Texts(peer.allowed_ips)};
  if (peer.preshared_key) entry.preshared_key = KeyToBase64(*peer.preshared_key);
  if (peer.endpoint) entry.endpoint = peer.endpoint->Text();
  if (peer.keepalive_sec != 0) entry.persistent_keepalive = std::chrono::seconds(peer.keepalive_sec);
  return entry;
}

// The fields of a peer the device has that differ from what is wanted.
PeerConfig ChangedFields(const Key& key, const PeerState& was, const PeerState& now) {
  PeerConfig entry{.public_key = KeyToBase64(key)};
  if (now.preshared_key != was.preshared_key)
    entry.preshared_key = now.preshared_key ? KeyToBase64(*now.preshared_key) : "";
  if (now.endpoint != was.endpoint) entry.endpoint = now.endpoint->Text();  // none is made anew instead
  if (now.keepalive_sec != was.keepalive_sec) entry.persistent_keepalive = std::chrono::seconds(now.keepalive_sec);
  if (now.allowed_ips != was.allowed_ips) {
    entry.replace_allowed_ips = true;
    entry.allowed_ips = Texts(now.allowed_ips);
  }
  return entry;
}

void AddPeerChanges(const Key& key, const DeviceState& was, const PeerState& now, std::vector<PeerConfig>& changes) {
  const auto before = was.peers.find(key);
  if (before == was.peers.end()) {
    changes.push_back(WholePeer(key, now));
  } else if (before->second.endpoint && !now.endpoint) {
    // No request makes a device forget an endpoint: the peer is made anew.
    changes.push_back(Removal(key));
    changes.push_back(WholePeer(key, now));
  } else if (before->second != now) {
    changes.push_back(ChangedFields(key, before->second, now));
  }
}

DeviceConfig Difference(const CheckedConfig& wanted, const DeviceConfig& wanted_texts, const DeviceState& was,
                        const Device& current) {
  const DeviceState now = Apply(wanted.replace_peers ? DeviceState{.private_key = was.private_key, .public_key = was.public_key} : was, wanted);
  DeviceConfig changes;
  if (now.private_key != was.private_key) changes.private_key = now.private_key ? KeyToBase64(*now.private_key) : "";
  // Port 0 asks for a new free port, so it is never "the same".
  if (wanted.listen_port && (*wanted.listen_port == 0 || *wanted.listen_port != current.listen_port))
    changes.listen_port = wanted_texts.listen_port;
  if (wanted.fwmark && *wanted.fwmark != current.fwmark) changes.fwmark = wanted.fwmark;
  for (const Key& key : was.listed)
    if (!now.peers.contains(key)) changes.peers.push_back(Removal(key));
  // The wanted order first; peers the request did not name can only have lost networks.
  std::unordered_set<Key, KeyHash> done(wanted.peers.size());
  for (const CheckedPeer& entry : wanted.peers) {
    const auto peer = now.peers.find(entry.public_key);
    if (peer != now.peers.end() && done.insert(entry.public_key).second)
      AddPeerChanges(entry.public_key, was, peer->second, changes.peers);
  }
  for (const Key& key : was.listed) {
    const auto peer = now.peers.find(key);
    if (peer != now.peers.end() && !done.contains(key)) AddPeerChanges(key, was, peer->second, changes.peers);
  }
  return changes;
}

}  // namespace

DeviceConfig DiffDeviceConfig(const DeviceConfig& wanted, const Device& current) {
  // A request the codec refuses goes whole, to be refused with the codec's
  // words; so does one for a device whose texts do not read.
  auto checked = CheckConfig(wanted);
  if (!checked) return wanted;
  auto was = StateOf(current);
  if (!was) return wanted;
  return Difference(*checked, wanted, *was, current);
}

}  // namespace kv::wireguard
