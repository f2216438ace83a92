// A walk over MessagePack bytes that builds nothing, run before the
// recursive parser so hostile input can neither nest it off the stack nor
// make it wait for bytes that will never come.
#include <fmt/format.h>

#include "common/detail.h"

namespace kv::common {
namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  std::size_t Left() const { return bytes_.size() - pos_; }
  bool AtEnd() const { return pos_ == bytes_.size(); }

  bool Byte(uint8_t& out) {
    if (Left() < 1) return false;
    out = static_cast<uint8_t>(bytes_[pos_++]);
    return true;
  }
  // A big-endian unsigned number of `width` bytes.
  bool Number(int width, uint64_t& out) {
    if (Left() < static_cast<std::size_t>(width)) return false;
    out = 0;
    for (int i = 0; i < width; ++i) out = (out << 8) | static_cast<uint8_t>(bytes_[pos_++]);
    return true;
  }
  bool Skip(uint64_t n) {
    if (Left() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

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
  Cursor in(bytes);
  // Children still expected at each open level; the bottom entry is the document.
  std::vector<uint64_t> pending{1};
  while (!pending.empty()) {
    if (pending.back() == 0) {
      pending.pop_back();
      continue;
    }
    --pending.back();
    uint8_t type = 0;
    if (!in.Byte(type)) return util::Fail("truncated MessagePack");
    const Shape shape = ShapeOf(type);
    if (!shape.valid) return util::Fail(fmt::format("invalid MessagePack type byte 0x{:02x}", type));
    if (shape.container) {
      uint64_t count = shape.children;
      if (shape.count_width != 0 && !in.Number(shape.count_width, count))
        return util::Fail("truncated MessagePack");
      if (shape.is_map) count *= 2;
      // Every child takes at least one byte.
      if (count > in.Left()) return util::Fail("truncated MessagePack");
      if (static_cast<int>(pending.size()) > max_depth) return util::Fail("MessagePack nested too deep");
      pending.push_back(count);
      continue;
    }
    uint64_t length = 0;
    if (shape.length_width != 0 && !in.Number(shape.length_width, length))
      return util::Fail("truncated MessagePack");
    if (!in.Skip(shape.fixed_skip) || !in.Skip(length)) return util::Fail("truncated MessagePack");
  }
  if (!in.AtEnd()) return util::Fail("trailing bytes after MessagePack");
  return {};
}

}  // namespace kv::common
