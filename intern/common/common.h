// The local channel's value model and codec, shared by both programs: typed
// values, the registry of their type names, and the length-prefixed frames
// that carry one request or one reply over a byte stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "models/models.h"
#include "util/util.h"

namespace kv::common {

// ---------------------------------------------------------------- values

// One value of an argument or reply map. The alternatives after double are
// the registered types, in registration order.
using Value = std::variant<std::monostate, std::string, bool, int64_t, double,  //
                           models::AgentState, models::AppState, models::Config,
                           models::Credentials, models::Peer, models::Relay, models::Wireguard,
                           std::vector<models::Peer>, std::vector<models::Relay>, util::Time,
                           models::WgPeer, models::WgPeerMap, models::Auth>;
using ValueMap = std::map<std::string, Value>;

namespace detail {
template <class T, class V>
struct IndexIn;
template <class T, class... Ts>
struct IndexIn<T, std::variant<Ts...>> {
  static constexpr std::size_t kCount = (std::size_t{std::is_same_v<T, Ts>} + ...);
  static constexpr std::size_t Find() {
    constexpr bool kSame[] = {std::is_same_v<T, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i)
      if (kSame[i]) return i;
    return sizeof...(Ts);
  }
};
}  // namespace detail

// True for the C++ types a Value can hold.
template <class T>
concept ValueType = detail::IndexIn<T, Value>::kCount == 1;

// Type names, the wire tags: "nil", "text", "flag", "int", "float", then the
// registered names ("AgentState" ... "PeerList", "RelayList", "Time" ... "Auth").
std::string_view TypeName(std::size_t variant_index);
inline std::string_view TypeName(const Value& value) { return TypeName(value.index()); }
template <ValueType T>
std::string_view TypeName() {
  return TypeName(detail::IndexIn<T, Value>::Find());
}

// Fills the registry with the record types, in order. Called at start by both
// programs (and again by the edge start-up); calling it twice is harmless.
// Until then only nil, text, flag, int and float can be encoded or decoded.
void RegisterTypes();
// The registered names in registration order; empty before RegisterTypes.
std::vector<std::string> RegisteredTypeNames();

// ---------------------------------------------------------------- handler arguments

// `argument "<key>" is a <have>, not a <want>`, with "an" where it reads so.
std::string ArgTypeMismatch(const std::string& key, std::string_view have, std::string_view want);

// The value under key as a T, or an error naming the key and what was there:
// `argument "Relays" is missing`, `argument "Value" is a text, not a flag`.
template <ValueType T>
util::Result<T> Arg(const ValueMap& args, const std::string& key) {
  const auto it = args.find(key);
  if (it == args.end()) return util::Fail("argument \"" + key + "\" is missing");
  if (const T* value = std::get_if<T>(&it->second)) return *value;
  return util::Fail(ArgTypeMismatch(key, TypeName(it->second), TypeName<T>()));
}

// The value under key when it is a T; nullptr when absent or of another type.
template <ValueType T>
const T* Find(const ValueMap& args, const std::string& key) {
  const auto it = args.find(key);
  return it == args.end() ? nullptr : std::get_if<T>(&it->second);
}

// ---------------------------------------------------------------- frames

// A frame is a 4-byte big-endian payload length followed by the payload: one
// MessagePack document holding the header and the body.
inline constexpr std::size_t kFramePrefixSize = 4;
inline constexpr std::size_t kMaxFramePayload = std::size_t{16} << 20;  // 16 MiB
// Decoding builds records several times the size of their wire form, never
// hundreds: a message may take this much memory per payload byte, plus the
// allowance, and is refused before it takes more.
inline constexpr std::size_t kDecodedBytesPerPayloadByte = 8;
inline constexpr std::size_t kDecodedAllowance = std::size_t{64} << 10;
std::size_t DecodedMemoryLimit(std::size_t payload_size);
// Far deeper than any record nests, shallow enough for a recursive parser.
inline constexpr int kMaxNesting = 32;

struct Header {
  std::string method;  // "Service.Method"
  uint64_t seq = 0;    // a reply carries its request's number
  std::string error;   // empty when the call succeeded
  bool operator==(const Header&) const = default;
};

// A request (arguments in body) or a reply (reply map in body).
struct Message {
  Header header;
  ValueMap body;
};

// The whole frame, prefix included. Fails on an unregistered type or a
// payload above kMaxFramePayload.
util::Result<std::string> EncodeFrame(const Message& message);
// The same into frame, whose old bytes go and whose capacity stays, so a
// task that answers many calls reuses one buffer.
util::Status EncodeFrame(const Message& message, std::string& frame);
// Exactly one whole frame, prefix included.
util::Result<Message> DecodeFrame(std::string_view frame);
// The payload of one frame. When the header could be read but the body could
// not, *header_seen receives it, so a server can answer that request's number.
util::Result<Message> DecodePayload(std::string_view payload,
                                    std::optional<Header>* header_seen = nullptr);
// The payload length announced by a prefix; fails for zero and above the limit.
util::Result<std::size_t> PayloadLength(std::string_view prefix);

// ---------------------------------------------------------------- values encoded ahead

// One value in its wire form, made once and shared by any number of frames:
// a reply that carries the same large records call after call copies their
// bytes instead of encoding them again. Copies share the bytes.
class EncodedValue {
 public:
  // Fails on an unregistered type.
  static util::Result<EncodedValue> Of(const Value& value);
  std::string_view bytes() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }

 private:
  std::shared_ptr<const std::string> bytes_;
};
using EncodedMap = std::map<std::string, EncodedValue>;

// The frame of a message whose body is values and values encoded ahead,
// merged in key order as one map (a key in both is sent as the value).
// It decodes as any other frame.
util::Status EncodeFrame(const Header& header, const ValueMap& values, const EncodedMap& encoded,
                         std::string& frame);

// ---------------------------------------------------------------- stream I/O

// No value means no time limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Writes all bytes to a socket (never raising SIGPIPE).
util::Status WriteFrame(int fd, std::string_view frame, Deadline deadline = std::nullopt);
// The payload of the next frame. No value when the peer closed the stream
// before the first byte of a frame; an error for a truncated or oversized
// frame, a read failure or a passed deadline.
util::Result<std::optional<std::string>> ReadFrame(int fd, Deadline deadline = std::nullopt);
// The same into payload, whose capacity stays for the next frame: false when
// the peer closed the stream before the first byte of a frame.
util::Result<bool> ReadFrame(int fd, std::string& payload, Deadline deadline = std::nullopt);

}  // namespace kv::common
