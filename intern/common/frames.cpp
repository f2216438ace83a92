// Frames: a big-endian length, then one MessagePack document
// [[method, seq, error], {key: [type, payload], ...}], written and read in place.
#include <fmt/format.h>

#include "common/detail.h"

namespace kv::common {
namespace {

std::string LengthPrefix(std::size_t n) {
  return {static_cast<char>((n >> 24) & 0xff), static_cast<char>((n >> 16) & 0xff),
          static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

util::Status EncodeBody(Writer& w, const ValueMap& body) {
  w.MapHeader(body.size());
  for (const auto& [key, value] : body) {
    w.Str(key);
    if (auto done = EncodeValue(w, value); !done)
      return util::Fail(fmt::format("common: cannot encode \"{}\": {}", key, done.error().msg));
  }
  return {};
}

util::Result<Header> DecodeHeader(Reader& r) {
  std::size_t n = 0;
  Header h;
  if (!r.ArrayHeader(n) || n != 3 || !r.Str(h.method) || !r.Uint(h.seq) || !r.Str(h.error))
    return util::Fail("common: malformed header");
  return h;
}

util::Result<ValueMap> DecodeBody(Reader& r) {
  std::size_t n = 0;
  if (!r.MapHeader(n)) return util::Fail("common: malformed body");
  ValueMap body;
  std::string key;
  for (std::size_t i = 0; i < n; ++i) {
    if (!r.Str(key)) return util::Fail("common: malformed body");
    auto value = DecodeValue(r);
    if (!value) return util::Fail(fmt::format("common: cannot decode \"{}\": {}", key, value.error().msg));
    body.insert_or_assign(key, std::move(*value));
  }
  return body;
}

}  // namespace

util::Result<std::string> EncodeFrame(const Message& message) {
  Writer w;
  w.bytes().append(kFramePrefixSize, '\0');  // filled in below
  w.ArrayHeader(2);
  w.ArrayHeader(3);
  w.Str(message.header.method);
  w.Uint(message.header.seq);
  w.Str(message.header.error);
  if (auto body = EncodeBody(w, message.body); !body) return std::unexpected(body.error());
  std::string& frame = w.bytes();
  const std::size_t payload = frame.size() - kFramePrefixSize;
  if (payload > kMaxFramePayload)
    return util::Fail(fmt::format("common: message of {} bytes is above the limit of {}", payload, kMaxFramePayload));
  frame.replace(0, kFramePrefixSize, LengthPrefix(payload));
  return std::move(frame);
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
  // The walk proves every length and level fits before anything is read.
  if (auto checked = CheckMsgpack(payload, kMaxNesting); !checked)
    return util::Fail("common: " + checked.error().msg);
  Reader r(payload);
  std::size_t parts = 0;
  if (!r.ArrayHeader(parts) || parts != 2) return util::Fail("common: malformed message");
  auto header = DecodeHeader(r);
  if (!header) return std::unexpected(header.error());
  if (header_seen != nullptr) *header_seen = *header;
  auto body = DecodeBody(r);
  if (!body) return std::unexpected(body.error());
  return Message{std::move(*header), std::move(*body)};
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
