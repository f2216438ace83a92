// Configuration records built from a stream of choices: a seeded generator
// in unit tests, the input bytes in a fuzz target. Texts mix plain words,
// escapes, control bytes, well-formed UTF-8 of every length and bytes that
// are not UTF-8; times and numbers reach both ends of their types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "models/models.h"

namespace kv::testing {

// Where the choices come from. From bytes, each choice takes the next bytes
// and zeros once they run out, so every input builds a record.
class Choices {
 public:
  explicit Choices(uint64_t seed) : random_(true), engine_(seed) {}
  Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() {
    if (random_) return static_cast<uint8_t>(engine_());
    return pos_ < size_ ? data_[pos_++] : 0;
  }
  uint64_t Bits64() {
    if (random_) return engine_();
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | Byte();
    return v;
  }
  // A number in [0, n), n > 0.
  size_t Below(size_t n) { return n <= 256 ? Byte() % n : static_cast<size_t>(Bits64() % n); }
  bool Flip() { return (Byte() & 1) != 0; }
  // Whether bytes are left (always, for a generator).
  bool More() const { return random_ || pos_ < size_; }

 private:
  bool random_ = false;
  std::mt19937_64 engine_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0, pos_ = 0;
};

namespace random_config {

// Pieces a text is made of; the unsafe ones are what a writer must handle.
inline constexpr std::string_view kPieces[] = {
    "node",  "10.20.0.0/24", "mesh.example", " ", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t",
    std::string_view("\0", 1), "\x01", "\x1f", "\x7f", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
    "\xEF\xBF\xBD", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF",
    // not UTF-8: a lone byte, overlong forms, surrogates, past U+10FFFF, cut short
    "\xff", "\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xF0\x9F\x98",
    "\xC3", "\xFE\xFF",
};

inline std::string Text(Choices& c) {
  std::string out;
  const size_t pieces = c.Below(5);
  for (size_t i = 0; i < pieces; ++i) {
    if (c.Below(4) == 0) {
      for (size_t n = c.Below(6); n > 0; --n) out += static_cast<char>(c.Byte());  // any byte at all
    } else {
      out += kPieces[c.Below(std::size(kPieces))];
    }
  }
  return out;
}

inline int64_t Number(Choices& c) {
  constexpr int64_t kEnds[] = {0, 1, -1, 60, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
  return c.Flip() ? kEnds[c.Below(std::size(kEnds))] : static_cast<int64_t>(c.Bits64());
}

inline util::Time Time(Choices& c) {
  switch (c.Below(4)) {
    case 0: return util::Time{};
    case 1:  // an ordinary time in a zone of whole minutes
      return util::Time::FromUnix(1'600'000'000 + static_cast<int64_t>(c.Below(400'000'000)),
                                  static_cast<int32_t>(c.Below(1'000'000'000)),
                                  (static_cast<int32_t>(c.Below(28 * 60 + 1)) - 14 * 60) * 60);
    case 2: {  // the ends of the written range and of the types
      constexpr int64_t kSeconds[] = {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                                      -62167219200, 253402300799, util::Time::kZeroUnix, 0};
      constexpr int32_t kOffsets[] = {0, 3600, -3600, 86340, -86340, 86400, 1, -59,
                                      std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()};
      constexpr int32_t kNanos[] = {0, 999'999'999, 1'000'000'000, -1, std::numeric_limits<int32_t>::max(),
                                    std::numeric_limits<int32_t>::min()};
      return util::Time{kSeconds[c.Below(std::size(kSeconds))], kNanos[c.Below(std::size(kNanos))],
                        kOffsets[c.Below(std::size(kOffsets))]};
    }
    default:  // anything at all
      return util::Time{static_cast<int64_t>(c.Bits64()), static_cast<int32_t>(c.Bits64()),
                        static_cast<int32_t>(c.Bits64())};
  }
}

inline models::Relay Relay(Choices& c) { return {Text(c), Text(c), Text(c), c.Flip()}; }

inline models::Peer Peer(Choices& c) {
  models::Peer p;
  for (std::string* s : {&p.Name, &p.Description, &p.NodeID, &p.GUID, &p.PrivateDNS, &p.Macaddress, &p.MACs,
                         &p.PublicKey, &p.SecureIP, &p.LocalIP, &p.LocalEndpoint, &p.PublicEndpoint, &p.Endpoint,
                         &p.AllowedIPs, &p.ACL, &p.PersistentKeepalive})
    *s = Text(c);
  for (bool* b : {&p.RelayHost, &p.IsAlive, &p.IsAliveHub, &p.IsLocal, &p.IsContact}) *b = c.Flip();
  for (util::Time* t : {&p.LastHandshake, &p.LastHandshakeHub, &p.LastConnecting, &p.LastContact}) *t = Time(c);
  return p;
}

}  // namespace random_config

// A record as the agent may hold it, every field chosen.
inline models::Config RandomConfig(Choices& c) {
  namespace r = random_config;
  models::Config cfg;
  for (std::string* s : {&cfg.Username, &cfg.AuthToken, &cfg.AccountID, &cfg.Plan, &cfg.GUID, &cfg.NodeName,
                         &cfg.NodeID, &cfg.ConfigServer, &cfg.LogLevel, &cfg.Version, &cfg.Build, &cfg.Updated})
    *s = r::Text(c);
  cfg.Authenticated = c.Flip();
  cfg.AutoStart = c.Flip();
  cfg.SyncInterval = r::Number(c);
  models::Wireguard& wg = cfg.Wireguard;
  for (std::string* s : {&wg.Name, &wg.Interface, &wg.SecureIP, &wg.LocalIP, &wg.LocalEndpoint, &wg.ListenPort,
                         &wg.Macaddress, &wg.MACs, &wg.PrivateKey, &wg.PublicKey, &wg.DNS, &wg.PrivateDNS,
                         &wg.PublicDNS, &wg.AllowedIPs, &wg.Network, &wg.RemoteGateway, &wg.PublicIP})
    *s = r::Text(c);
  wg.RelayHost = c.Flip();
  for (size_t n = c.Below(4); n > 0; --n) wg.Relays.push_back(r::Relay(c));
  for (size_t n = c.Below(3); n > 0; --n) wg.Servers.push_back(r::Peer(c));
  for (size_t n = c.Below(5); n > 0; --n) wg.Peers.push_back(r::Peer(c));
  return cfg;
}

}  // namespace kv::testing
