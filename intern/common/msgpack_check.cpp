// A walk over MessagePack bytes that builds nothing: it names what is wrong
// with a document (cut short, a byte no value starts with, nested too deep,
// bytes after the end) without reading any of it as values.
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/detail.h"

namespace kv::common {
namespace {

// What one type byte says: bytes to skip (after a length field of
// `length_width` bytes, if any) or the number of children that follow.
struct Shape {
  int length_width = 0;    // 1, 2 or 4: a length field follows
  uint64_t fixed_skip = 0;  // bytes after the type byte (and length field)
  int count_width = 0;     // 2 or 4: a container count follows
  uint64_t children = 0;   // children of a fix container
  bool container = false;
  bool is_map = false;
  bool valid = true;
};

Shape ShapeOf(uint8_t t) {
  if (t <= 0x7f || t >= 0xe0) return {};                                   // fixint
  if (t <= 0x8f) return {.children = uint64_t{t & 0x0fu}, .container = true, .is_map = true};
  if (t <= 0x9f) return {.children = uint64_t{t & 0x0fu}, .container = true};
  if (t <= 0xbf) return {.fixed_skip = uint64_t{t & 0x1fu}};                // fixstr
  switch (t) {
    case 0xc0: case 0xc2: case 0xc3: return {};                           // nil, false, true
    case 0xc4: case 0xd9: return {.length_width = 1};                     // bin8, str8
    case 0xc5: case 0xda: return {.length_width = 2};
    case 0xc6: case 0xdb: return {.length_width = 4};
    case 0xc7: return {.length_width = 1, .fixed_skip = 1};               // ext: + type byte
    case 0xc8: return {.length_width = 2, .fixed_skip = 1};
    case 0xc9: return {.length_width = 4, .fixed_skip = 1};
    case 0xca: return {.fixed_skip = 4};
    case 0xcb: return {.fixed_skip = 8};
    case 0xcc: case 0xd0: return {.fixed_skip = 1};
    case 0xcd: case 0xd1: return {.fixed_skip = 2};
    case 0xce: case 0xd2: return {.fixed_skip = 4};
    case 0xcf: case 0xd3: return {.fixed_skip = 8};
    case 0xd4: return {.fixed_skip = 2};
    case 0xd5: return {.fixed_skip = 3};
    case 0xd6: return {.fixed_skip = 5};
    case 0xd7: return {.fixed_skip = 9};
    case 0xd8: return {.fixed_skip = 17};
    case 0xdc: return {.count_width = 2, .container = true};
    case 0xdd: return {.count_width = 4, .container = true};
    case 0xde: return {.count_width = 2, .container = true, .is_map = true};
    case 0xdf: return {.count_width = 4, .container = true, .is_map = true};
    default: return {.valid = false};                                     // 0xc1
  }
}

}  // namespace

util::Status CheckMsgpack(std::string_view bytes, int max_depth) {
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto* const end = in + bytes.size();
  const auto left = [&] { return static_cast<uint64_t>(end - in); };
  // A big-endian number of `width` bytes, if there are that many.
  const auto number = [&](int width, uint64_t& out) {
    if (left() < static_cast<uint64_t>(width)) return false;
    out = 0;
    for (int i = 0; i < width; ++i) out = (out << 8) | *in++;
    return true;
  };
  const auto truncated = [] { return util::Fail("truncated MessagePack"); };

  // Values still expected in the whole document and, for each open level,
  // the count at which its last value is done; the document itself is the
  // bottom level. A level is left only when the next value is read, so a
  // container in the last place of its parent still counts that parent.
  uint64_t expected = 1;
  std::vector<uint64_t> levels(static_cast<std::size_t>(std::max(max_depth, 0)) + 1);
  uint64_t* const bottom = levels.data();
  uint64_t* top = bottom;
  *top = 0;
  while (expected > 0) {
    while (*top == expected) --top;  // the bottom's 0 stops it
    --expected;
    if (in == end) return truncated();
    const uint8_t type = *in++;
    // Short texts and small numbers make up most documents: no table for them.
    if (type <= 0x7f || type >= 0xe0) continue;
    if (type >= 0xa0 && type <= 0xbf) {
      if (left() < (type & 0x1fu)) return truncated();
      in += type & 0x1fu;
      continue;
    }
    const Shape shape = ShapeOf(type);
    if (!shape.valid) return util::Fail(fmt::format("invalid MessagePack type byte 0x{:02x}", type));
    if (shape.container) {
      uint64_t count = shape.children;
      if (shape.count_width != 0 && !number(shape.count_width, count)) return truncated();
      if (shape.is_map) count *= 2;
      if (top - bottom + 1 > max_depth) return util::Fail("MessagePack nested too deep");
      *++top = expected;
      expected += count;
      if (expected > left()) return truncated();  // every value takes a byte at least
      continue;
    }
    uint64_t length = 0;
    if (shape.length_width != 0 && !number(shape.length_width, length)) return truncated();
    if (left() < shape.fixed_skip || left() - shape.fixed_skip < length) return truncated();
    in += shape.fixed_skip + length;
  }
  if (in != end) return util::Fail("trailing bytes after MessagePack");
  return {};
}

}  // namespace kv::common
