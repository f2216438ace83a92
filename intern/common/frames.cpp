// Frames: a big-endian length, then one MessagePack document
// [[method, seq, error], {key: [type, payload], ...}].
#include <fmt/format.h>

#include "common/detail.h"

namespace kv::common {
namespace {

using nlohmann::json;

std::string LengthPrefix(std::size_t n) {
  return {static_cast<char>((n >> 24) & 0xff), static_cast<char>((n >> 16) & 0xff),
          static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

util::Result<json> EncodeBody(const ValueMap& body) {
  json out = json::object();
  for (const auto& [key, value] : body) {
    auto tagged = EncodeValue(value);
    if (!tagged) return util::Fail(fmt::format("common: cannot encode \"{}\": {}", key, tagged.error().msg));
    out[key] = std::move(*tagged);
  }
  return out;
}

util::Result<Header> DecodeHeader(const json& j) {
  if (!j.is_array() || j.size() != 3 || !j[0].is_string() || !j[1].is_number_unsigned() ||
      !j[2].is_string())
    return util::Fail("common: malformed header");
  return Header{j[0].get<std::string>(), j[1].get<uint64_t>(), j[2].get<std::string>()};
}

util::Result<ValueMap> DecodeBody(const json& j) {
  if (!j.is_object()) return util::Fail("common: malformed body");
  ValueMap body;
  for (const auto& [key, tagged] : j.items()) {
    auto value = DecodeValue(tagged);
    if (!value) return util::Fail(fmt::format("common: cannot decode \"{}\": {}", key, value.error().msg));
    body.emplace(key, std::move(*value));
  }
  return body;
}

// Parses checked bytes; nlohmann reports errors by exception, which stop here.
util::Result<json> ParseMsgpack(std::string_view payload) {
  if (auto checked = CheckMsgpack(payload, kMaxNesting); !checked)
    return util::Fail("common: " + checked.error().msg);
  try {
    json doc = json::from_msgpack(payload.begin(), payload.end(), true, false);
    if (doc.is_discarded()) return util::Fail("common: invalid MessagePack");
    return doc;
  } catch (const std::exception& e) {
    return util::Fail(fmt::format("common: invalid MessagePack: {}", e.what()));
  }
}

}  // namespace

util::Result<std::string> EncodeFrame(const Message& message) {
  auto body = EncodeBody(message.body);
  if (!body) return std::unexpected(body.error());
  const Header& h = message.header;
  json doc = json::array({json::array({h.method, h.seq, h.error}), std::move(*body)});
  std::string payload;
  try {
    json::to_msgpack(doc, payload);
  } catch (const std::exception& e) {
    return util::Fail(fmt::format("common: cannot encode message: {}", e.what()));
  }
  if (payload.size() > kMaxFramePayload)
    return util::Fail(fmt::format("common: message of {} bytes is above the limit of {}", payload.size(),
                                  kMaxFramePayload));
  return LengthPrefix(payload.size()) + payload;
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
  auto doc = ParseMsgpack(payload);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_array() || doc->size() != 2) return util::Fail("common: malformed message");
  auto header = DecodeHeader((*doc)[0]);
  if (!header) return std::unexpected(header.error());
  if (header_seen != nullptr) *header_seen = *header;
  auto body = DecodeBody((*doc)[1]);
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
