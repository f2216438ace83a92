// MessagePack in place: the smallest form of each value on writing, every
// form of the standard on reading.
#include "common/msgpack.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kv::common {

// ---------------------------------------------------------------- writer

void Writer::Grow(std::size_t n) {
  // The string's own growth (capacity doubled from 15) keeps a buffer of
  // some 100 KB below the allocator's threshold for fresh mapped pages.
  if (used_ + n > out_.capacity()) out_.reserve(used_ + n);
  // The new room is written before it is read: no need to clear it.
  out_.resize_and_overwrite(out_.capacity(), [](char*, std::size_t len) { return len; });
}

void Writer::Big(uint8_t type, uint64_t n, int width) {
  char* at = Room(static_cast<std::size_t>(width) + 1);
  at[0] = static_cast<char>(type);
  for (int i = 1; i <= width; ++i) at[i] = static_cast<char>((n >> ((width - i) * 8)) & 0xff);
}

void Writer::Uint(uint64_t n) {
  if (n <= 0x7f) *Room(1) = static_cast<char>(n);
  else if (n <= 0xff) Big(0xcc, n, 1);
  else if (n <= 0xffff) Big(0xcd, n, 2);
  else if (n <= 0xffffffffu) Big(0xce, n, 4);
  else Big(0xcf, n, 8);
}

void Writer::Int(int64_t n) {
  if (n >= 0) return Uint(static_cast<uint64_t>(n));
  const auto bits = static_cast<uint64_t>(n);
  if (n >= -32) *Room(1) = static_cast<char>(n);
  else if (n >= INT8_MIN) Big(0xd0, bits, 1);
  else if (n >= INT16_MIN) Big(0xd1, bits, 2);
  else if (n >= INT32_MIN) Big(0xd2, bits, 4);
  else Big(0xd3, bits, 8);
}

void Writer::Double(double d) { Big(0xcb, std::bit_cast<uint64_t>(d), 8); }

void Writer::Str(std::string_view s) {
  const std::size_t n = s.size();
  if (n <= 31) {
    char* at = Room(1 + n);
    *at = static_cast<char>(0xa0 | n);
    std::memcpy(at + 1, s.data(), n);
    return;
  }
  if (n <= 0xff) Big(0xd9, n, 1);
  else if (n <= 0xffff) Big(0xda, n, 2);
  else Big(0xdb, n, 4);
  Raw(s);
}

void Writer::ArrayHeader(std::size_t n) {
  if (n <= 15) *Room(1) = static_cast<char>(0x90 | n);
  else if (n <= 0xffff) Big(0xdc, n, 2);
  else Big(0xdd, n, 4);
}

void Writer::MapHeader(std::size_t n) {
  if (n <= 15) *Room(1) = static_cast<char>(0x80 | n);
  else if (n <= 0xffff) Big(0xde, n, 2);
  else Big(0xdf, n, 4);
}

// ---------------------------------------------------------------- reader

namespace {

template <class T>
uint64_t FromBigEndian(const char* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Nil: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Integer:
    case Kind::Float: return "number";
    case Kind::String: return "string";
    case Kind::Binary: return "binary";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    default: return "extension";
  }
}

Kind Reader::Peek() const {
  if (AtEnd()) return Kind::Nil;
  const uint8_t t = Type();
  if (t <= 0x7f || t >= 0xe0) return Kind::Integer;
  if (t <= 0x8f) return Kind::Object;
  if (t <= 0x9f) return Kind::Array;
  if (t <= 0xbf) return Kind::String;
  switch (t) {
    case 0xc0: return Kind::Nil;
    case 0xc2: case 0xc3: return Kind::Boolean;
    case 0xc4: case 0xc5: case 0xc6: return Kind::Binary;
    case 0xca: case 0xcb: return Kind::Float;
    case 0xd9: case 0xda: case 0xdb: return Kind::String;
    case 0xdc: case 0xdd: return Kind::Array;
    case 0xde: case 0xdf: return Kind::Object;
    default: return (t >= 0xcc && t <= 0xd3) ? Kind::Integer : Kind::Ext;
  }
}

bool Reader::Number(int width, uint64_t& out) const {
  if (Left() < 1 + static_cast<std::size_t>(width)) return false;
  const char* at = bytes_.data() + pos_ + 1;
  switch (width) {
    case 1: out = static_cast<uint8_t>(*at); break;
    case 2: out = FromBigEndian<uint16_t>(at); break;
    case 4: out = FromBigEndian<uint32_t>(at); break;
    default: out = FromBigEndian<uint64_t>(at); break;
  }
  return true;
}

bool Reader::WideInt(int64_t& out, bool& out_of_range) {
  out_of_range = false;
  const uint8_t t = Type();
  if (t < 0xcc || t > 0xd3) return false;
  const bool is_signed = t >= 0xd0;
  const int width = 1 << ((t - (is_signed ? 0xd0 : 0xcc)) & 3);
  uint64_t raw = 0;
  if (!Number(width, raw)) return false;
  pos_ += 1 + static_cast<std::size_t>(width);
  if (!is_signed) {
    out_of_range = raw > static_cast<uint64_t>(INT64_MAX);
    out = static_cast<int64_t>(raw);
    return true;
  }
  // Sign-extend the width's top bit.
  const int shift = 64 - 8 * width;
  out = static_cast<int64_t>(raw << shift) >> shift;
  return true;
}

bool Reader::Uint(uint64_t& out) {
  const uint8_t t = Type();
  if (t > 0x7f && (t < 0xcc || t > 0xd3)) return false;
  if (t >= 0xd0) {
    // A signed form holding a value that is not negative is still a count.
    int64_t n = 0;
    bool unused = false;
    const std::size_t start = pos_;
    if (!Int(n, unused)) return false;
    if (n < 0) {
      pos_ = start;
      return false;
    }
    out = static_cast<uint64_t>(n);
    return true;
  }
  if (t <= 0x7f) {
    out = t;
    ++pos_;
    return true;
  }
  const int width = 1 << ((t - 0xcc) & 3);
  if (!Number(width, out)) return false;
  pos_ += 1 + static_cast<std::size_t>(width);
  return true;
}

bool Reader::Double(double& out) {
  const uint8_t t = Type();
  const int width = t == 0xca ? 4 : t == 0xcb ? 8 : 0;
  uint64_t raw = 0;
  if (width == 0 || !Number(width, raw)) return false;
  out = width == 4 ? std::bit_cast<float>(static_cast<uint32_t>(raw)) : std::bit_cast<double>(raw);
  pos_ += 1 + static_cast<std::size_t>(width);
  return true;
}

bool Reader::LongStrView(std::string_view& out) {
  const uint8_t t = Type();
  if (t < 0xd9 || t > 0xdb) return false;
  const int width = 1 << (t - 0xd9);
  const std::size_t head = 1 + static_cast<std::size_t>(width);
  uint64_t n = 0;
  if (!Number(width, n) || Left() - head < n) return false;
  out = bytes_.substr(pos_ + head, n);
  pos_ += head + n;
  return true;
}

bool Reader::WideHeader(uint8_t type16, std::size_t& n) {
  const uint8_t t = Type();
  const int width = t == type16 ? 2 : t == type16 + 1 ? 4 : 0;
  uint64_t count = 0;
  if (width == 0 || !Number(width, count)) return false;
  n = count;
  pos_ += 1 + static_cast<std::size_t>(width);
  return true;
}

bool Reader::Skip(int max_depth) {
  skipped_ = true;
  std::size_t n = 0;
  const bool array = ArrayHeader(n);
  if (array || MapHeader(n)) {
    if (!array) n *= 2;  // keys and values
    if (max_depth <= 0) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (!Skip(max_depth - 1)) return false;
    return true;
  }
  const uint8_t t = Type();
  // The bytes after the type byte: fixed, or told by a length of 1, 2 or 4 bytes.
  uint64_t size = 0;
  int length_width = 0;
  if (t <= 0x7f || t >= 0xe0 || t == 0xc0 || t == 0xc2 || t == 0xc3) size = 0;
  else if (t >= 0xa0 && t <= 0xbf) size = t & 0x1fu;
  else if (t == 0xc4 || t == 0xd9) length_width = 1;
  else if (t == 0xc5 || t == 0xda) length_width = 2;
  else if (t == 0xc6 || t == 0xdb) length_width = 4;
  else if (t >= 0xc7 && t <= 0xc9) length_width = 1 << (t - 0xc7), size = 1;  // ext: and its type byte
  else if (t == 0xca) size = 4;
  else if (t == 0xcb) size = 8;
  else if (t >= 0xcc && t <= 0xd3) size = 1u << ((t - (t >= 0xd0 ? 0xd0 : 0xcc)) & 3);
  else if (t >= 0xd4 && t <= 0xd8) size = 1 + (1u << (t - 0xd4));
  else return false;  // 0xc1, or nothing left
  uint64_t length = 0;
  if (length_width != 0 && !Number(length_width, length)) return false;
  const uint64_t total = 1 + static_cast<uint64_t>(length_width) + size + length;
  if (total > Left()) return false;
  pos_ += total;
  return true;
}

}  // namespace kv::common
