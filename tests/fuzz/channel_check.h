// The promises of the local channel's codec that the frame and value
// targets both check on whatever they decoded: the heap it built stays in
// proportion to the bytes read, and the message encodes again and decodes
// to itself.
#pragma once

#include <cmath>
#include <string>
#include <variant>

#include "common/common.h"
#include "fuzz/fuzz_support.h"

namespace kv::fuzz {

// Once per process, before the first input: quiet logs and the channel's
// record types registered.
inline void PrepareChannel() {
  static const bool ready = (QuietLogs(), common::RegisterTypes(), true);
  (void)ready;
}

// Decoding may build records several times the size of their wire form,
// never hundreds: an empty map on the wire is one byte, a record is hundreds.
inline constexpr size_t kDecodedBytesPerByte = 32;
inline constexpr size_t kDecodedAllowance = size_t{1} << 20;

inline void CheckDecodedSize(size_t heap_growth, size_t payload_size) {
  Check(heap_growth <= payload_size * kDecodedBytesPerByte + kDecodedAllowance,
        "a decoded message holds memory in proportion to its payload",
        std::to_string(heap_growth) + " bytes of heap for a payload of " + std::to_string(payload_size));
}

// Equal values; a float that is not a number equals itself here, as it does
// byte for byte on the wire.
inline bool SameValue(const common::Value& a, const common::Value& b) {
  const double* x = std::get_if<double>(&a);
  const double* y = std::get_if<double>(&b);
  if (x != nullptr && y != nullptr && std::isnan(*x) && std::isnan(*y)) return true;
  return a == b;
}

inline bool SameBody(const common::ValueMap& a, const common::ValueMap& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first || !SameValue(i->second, j->second)) return false;
  return true;
}

// What decoded must encode again (unless its records, filled with their
// defaults, outgrow a frame) and decode to the same message.
inline void CheckRoundTrip(const common::Message& message) {
  auto frame = common::EncodeFrame(message);
  if (!frame) {
    Check(frame.error().msg.find("above the limit") != std::string::npos, "a decoded message encodes again",
          frame.error().msg);
    return;
  }
  auto again = common::DecodeFrame(*frame);
  Check(again.has_value(), "a frame of our own encoding decodes", again ? "" : again.error().msg);
  Check(again->header == message.header, "the header survives the round trip");
  Check(SameBody(again->body, message.body), "the body survives the round trip");
}

}  // namespace kv::fuzz
