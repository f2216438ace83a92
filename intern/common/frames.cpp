// Frames: a big-endian length, then one MessagePack document
// [[method, seq, error], {key: [type, payload], ...}], written and read in
// place. Decoding reads with bounds checks and no walk ahead; only a document
// that fails (or holds values passed over unread) is walked, so its error
// names what is broken and nothing nested too deep or trailing gets through.
#include <fmt/format.h>

#include "common/detail.h"

namespace kv::common {
namespace {

// One map of both kinds of entries, in key order as a ValueMap would give.
util::Status EncodeBody(Writer& w, const ValueMap& values, const EncodedMap& encoded) {
  std::size_t count = values.size();
  for (const auto& [key, value] : encoded) count += values.contains(key) ? 0 : 1;
  w.MapHeader(count);
  auto ahead = encoded.begin();
  const auto write_encoded_before = [&](const std::string* key) {
    for (; ahead != encoded.end() && (key == nullptr || ahead->first <= *key); ++ahead) {
      if (key != nullptr && ahead->first == *key) continue;  // the value wins
      w.Str(ahead->first);
      w.Raw(ahead->second.bytes());
    }
  };
  for (const auto& [key, value] : values) {
    write_encoded_before(&key);
    w.Str(key);
    if (auto done = EncodeValue(w, value); !done)
      return util::Fail(fmt::format("common: cannot encode \"{}\": {}", key, done.error().msg));
  }
  write_encoded_before(nullptr);
  return {};
}

util::Result<Header> DecodeHeader(Reader& r) {
  std::size_t n = 0;
  Header h;
  if (!r.ArrayHeader(n) || n != 3 || !r.Str(h.method) || !r.Uint(h.seq) || !r.Str(h.error))
    return util::Fail("common: malformed header");
  return h;
}

// What one entry of the body costs beyond the bytes of its key: the tree
// node, the key's text object and the value.
constexpr std::size_t kBodyEntryCost = 64 + sizeof(Value);

util::Result<ValueMap> DecodeBody(Reader& r, std::size_t& budget) {
  std::size_t n = 0;
  if (!r.MapHeader(n)) return util::Fail("common: malformed body");
  ValueMap body;
  std::string key;
  for (std::size_t i = 0; i < n; ++i) {
    if (!r.Str(key)) return util::Fail("common: malformed body");
    if (kBodyEntryCost > budget) return util::Fail("common: the decoded message would take too much memory for its size");
    budget -= kBodyEntryCost;
    auto value = DecodeValue(r, budget);
    if (!value) return util::Fail(fmt::format("common: cannot decode \"{}\": {}", key, value.error().msg));
    body.insert_or_assign(key, std::move(*value));
  }
  return body;
}

// Header and body; the reader's bounds checks keep any input safe.
util::Result<Message> DecodeMessage(Reader& r, std::optional<Header>* header_seen) {
  std::size_t parts = 0;
  if (!r.ArrayHeader(parts) || parts != 2) return util::Fail("common: malformed message");
  auto header = DecodeHeader(r);
  if (!header) return std::unexpected(header.error());
  if (header_seen != nullptr) *header_seen = *header;
  std::size_t budget = DecodedMemoryLimit(r.Left());
  auto body = DecodeBody(r, budget);
  if (!body) return std::unexpected(body.error());
  return Message{std::move(*header), std::move(*body)};
}

}  // namespace

std::size_t DecodedMemoryLimit(std::size_t payload_size) {
  return payload_size * kDecodedBytesPerPayloadByte + kDecodedAllowance;
}

util::Status EncodeFrame(const Header& header, const ValueMap& values, const EncodedMap& encoded,
                         std::string& frame) {
  frame.assign(kFramePrefixSize, '\0');  // filled in below
  Writer w(std::move(frame));
  w.ArrayHeader(2);
  w.ArrayHeader(3);
  w.Str(header.method);
  w.Uint(header.seq);
  w.Str(header.error);
  const util::Status body = EncodeBody(w, values, encoded);
  frame = w.Take();
  if (!body) return body;
  const std::size_t payload = frame.size() - kFramePrefixSize;
  if (payload > kMaxFramePayload)
    return util::Fail(fmt::format("common: message of {} bytes is above the limit of {}", payload, kMaxFramePayload));
  for (std::size_t i = 0; i < kFramePrefixSize; ++i)
    frame[i] = static_cast<char>((payload >> (8 * (kFramePrefixSize - 1 - i))) & 0xff);
  return {};
}

util::Status EncodeFrame(const Message& message, std::string& frame) {
  return EncodeFrame(message.header, message.body, {}, frame);
}

util::Result<EncodedValue> EncodedValue::Of(const Value& value) {
  Writer w;
  if (auto done = EncodeValue(w, value); !done) return util::Fail("common: " + done.error().msg);
  EncodedValue out;
  out.bytes_ = std::make_shared<const std::string>(w.Take());
  return out;
}

util::Result<std::string> EncodeFrame(const Message& message) {
  std::string frame;
  if (auto done = EncodeFrame(message, frame); !done) return std::unexpected(done.error());
  return frame;
}

util::Result<std::size_t> PayloadLength(std::string_view prefix) {
  if (prefix.size() != kFramePrefixSize) return util::Fail("common: short frame prefix");
  std::size_t n = 0;
  for (unsigned char c : prefix) n = (n << 8) | c;
  if (n == 0) return util::Fail("common: empty frame");
  if (n > kMaxFramePayload)
    return util::Fail(fmt::format("common: frame of {} bytes is above the limit of {}", n, kMaxFramePayload));
  return n;
}

util::Result<Message> DecodePayload(std::string_view payload, std::optional<Header>* header_seen) {
  if (payload.size() > kMaxFramePayload) return util::Fail("common: frame above the size limit");
  Reader r(payload);
  auto message = DecodeMessage(r, header_seen);
  if (message && r.AtEnd() && !r.Skipped()) return message;
  // Something is off, or was passed over unread: the walk over the whole
  // document tells a broken one apart from a sound one the types refused.
  if (auto checked = CheckMsgpack(payload, kMaxNesting); !checked) {
    if (header_seen != nullptr) header_seen->reset();
    return util::Fail("common: " + checked.error().msg);
  }
  return message;
}

util::Result<Message> DecodeFrame(std::string_view frame) {
  if (frame.size() < kFramePrefixSize) return util::Fail("common: short frame prefix");
  auto length = PayloadLength(frame.substr(0, kFramePrefixSize));
  if (!length) return std::unexpected(length.error());
  const std::string_view payload = frame.substr(kFramePrefixSize);
  if (payload.size() != *length)
    return util::Fail(fmt::format("common: frame announces {} bytes but holds {}", *length, payload.size()));
  return DecodePayload(payload);
}

}  // namespace kv::common
