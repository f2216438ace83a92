// What a WireGuard device read back must be, whichever transport it came
// by: the peer cache keeps it, the screens show it, and the next tunnel
// update sends its endpoints back to the device. So every key is a key,
// every address text reads again as itself, and the numbers are sound.
#pragma once

#include <string>

#include "fuzz/fuzz_support.h"
#include "wireguard/control_codec.h"

namespace kv::fuzz {

inline void CheckKeyText(const std::string& text, bool may_be_empty, std::string_view what) {
  if (text.empty()) {
    Check(may_be_empty, what);
    return;
  }
  const auto key = wireguard::KeyFromBase64(text);
  Check(key.has_value() && wireguard::KeyToBase64(*key) == text, what, text);
}

inline void CheckDevice(const wireguard::Device& dev) {
  CheckKeyText(dev.private_key, true, "the private key is a key");
  CheckKeyText(dev.public_key, true, "the public key is a key");
  Check(dev.listen_port >= 0 && dev.listen_port <= 65535, "the port is a port");
  for (const models::WgPeer& peer : dev.peers) {
    CheckKeyText(peer.PublicKey, false, "each peer has a public key");
    CheckKeyText(peer.PresharedKey, true, "the preshared key is a key");
    if (!peer.Endpoint.empty()) {
      const auto endpoint = wireguard::ParseEndpoint(peer.Endpoint);
      Check(endpoint && endpoint->Text() == peer.Endpoint, "the endpoint text reads again as itself", peer.Endpoint);
    }
    for (const std::string& ip : peer.AllowedIPs) {
      const auto prefix = wireguard::ParsePrefix(ip);
      Check(prefix && prefix->Text() == ip, "each allowed IP text reads again as itself", ip);
    }
    Check(peer.PersistentKeepaliveInterval >= 0, "the keep-alive interval is not negative",
          std::to_string(peer.PersistentKeepaliveInterval));
    Check(SoundTime(peer.LastHandshakeTime), "the last handshake is a sound time");
  }
}

}  // namespace kv::fuzz
