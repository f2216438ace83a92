// Helpers shared by the module's sources; not part of its face.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/common.h"
#include "common/msgpack.h"

namespace kv::common {

// The number of built-in alternatives (nil, text, flag, int, float); every
// alternative after them needs RegisterTypes.
inline constexpr std::size_t kBuiltinCount = 5;

bool IsRegistered(std::size_t variant_index);
// The variant index of a registered (or built-in) tag.
std::optional<std::size_t> IndexOfTag(std::string_view tag);

// One value as [tag, payload].
util::Status EncodeValue(Writer& w, const Value& value);
// Stops at the first fault; the reader's place is then unspecified. Every
// item of a list or map is paid for from budget (bytes) before it is built,
// so a few bytes on the wire never become a large record each.
util::Result<Value> DecodeValue(Reader& r, std::size_t& budget);

// Walks one MessagePack document without building it: fails when it is
// malformed, nests deeper than max_depth, or is followed by other bytes.
util::Status CheckMsgpack(std::string_view bytes, int max_depth);

}  // namespace kv::common
