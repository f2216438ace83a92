// MessagePack in place: the smallest form of each value on writing, every
// form of the standard on reading.
#include "common/msgpack.h"

#include <bit>
#include <cstring>

namespace kv::common {

// ---------------------------------------------------------------- writer

void Writer::Big(uint8_t type, uint64_t n, int width) {
  out_ += static_cast<char>(type);
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out_ += static_cast<char>((n >> shift) & 0xff);
}

void Writer::Uint(uint64_t n) {
  if (n <= 0x7f) out_ += static_cast<char>(n);
  else if (n <= 0xff) Big(0xcc, n, 1);
  else if (n <= 0xffff) Big(0xcd, n, 2);
  else if (n <= 0xffffffffu) Big(0xce, n, 4);
  else Big(0xcf, n, 8);
}

void Writer::Int(int64_t n) {
  if (n >= 0) return Uint(static_cast<uint64_t>(n));
  const auto bits = static_cast<uint64_t>(n);
  if (n >= -32) out_ += static_cast<char>(n);
  else if (n >= INT8_MIN) Big(0xd0, bits, 1);
  else if (n >= INT16_MIN) Big(0xd1, bits, 2);
  else if (n >= INT32_MIN) Big(0xd2, bits, 4);
  else Big(0xd3, bits, 8);
}

void Writer::Double(double d) { Big(0xcb, std::bit_cast<uint64_t>(d), 8); }

void Writer::Str(std::string_view s) {
  const std::size_t n = s.size();
  if (n <= 31) out_ += static_cast<char>(0xa0 | n);
  else if (n <= 0xff) Big(0xd9, n, 1);
  else if (n <= 0xffff) Big(0xda, n, 2);
  else Big(0xdb, n, 4);
  out_.append(s);
}

void Writer::ArrayHeader(std::size_t n) {
  if (n <= 15) out_ += static_cast<char>(0x90 | n);
  else if (n <= 0xffff) Big(0xdc, n, 2);
  else Big(0xdd, n, 4);
}

void Writer::MapHeader(std::size_t n) {
  if (n <= 15) out_ += static_cast<char>(0x80 | n);
  else if (n <= 0xffff) Big(0xde, n, 2);
  else Big(0xdf, n, 4);
}

// ---------------------------------------------------------------- reader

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

uint64_t Reader::Big(std::size_t at, int width) const {
  uint64_t n = 0;
  for (int i = 0; i < width; ++i) n = (n << 8) | static_cast<uint8_t>(bytes_[at + static_cast<std::size_t>(i)]);
  return n;
}

bool Reader::Nil() {
  if (Peek() != Kind::Nil || AtEnd()) return false;
  ++pos_;
  return true;
}

bool Reader::Bool(bool& out) {
  if (Peek() != Kind::Boolean) return false;
  out = Type() == 0xc3;
  ++pos_;
  return true;
}

bool Reader::Int(int64_t& out, bool& out_of_range) {
  out_of_range = false;
  if (Peek() != Kind::Integer) return false;
  const uint8_t t = Type();
  if (t <= 0x7f) {
    out = t;
    ++pos_;
    return true;
  }
  if (t >= 0xe0) {
    out = static_cast<int8_t>(t);
    ++pos_;
    return true;
  }
  const bool is_signed = t >= 0xd0;
  const int width = 1 << ((t - (is_signed ? 0xd0 : 0xcc)) & 3);
  const uint64_t raw = Big(pos_ + 1, width);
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
  if (Peek() != Kind::Integer) return false;
  const uint8_t t = Type();
  if (t >= 0xd0 && t <= 0xd3) {
    // A signed form holding a value that is not negative is still a count.
    int64_t n = 0;
    bool unused = false;
    const std::size_t start = pos_;
    Int(n, unused);
    if (n < 0) {
      pos_ = start;
      return false;
    }
    out = static_cast<uint64_t>(n);
    return true;
  }
  if (t >= 0xe0) return false;
  if (t <= 0x7f) {
    out = t;
    ++pos_;
    return true;
  }
  const int width = 1 << ((t - 0xcc) & 3);
  out = Big(pos_ + 1, width);
  pos_ += 1 + static_cast<std::size_t>(width);
  return true;
}

bool Reader::Double(double& out) {
  if (Peek() != Kind::Float) return false;
  if (Type() == 0xca) {
    out = std::bit_cast<float>(static_cast<uint32_t>(Big(pos_ + 1, 4)));
    pos_ += 5;
  } else {
    out = std::bit_cast<double>(Big(pos_ + 1, 8));
    pos_ += 9;
  }
  return true;
}

bool Reader::Str(std::string& out) {
  if (Peek() != Kind::String) return false;
  const uint8_t t = Type();
  std::size_t n = 0, head = 1;
  if (t <= 0xbf) n = t & 0x1f;
  else head += static_cast<std::size_t>(1 << (t - 0xd9)), n = Big(pos_ + 1, 1 << (t - 0xd9));
  out.assign(bytes_.data() + pos_ + head, n);
  pos_ += head + n;
  return true;
}

bool Reader::ArrayHeader(std::size_t& n) {
  if (Peek() != Kind::Array) return false;
  const uint8_t t = Type();
  if (t <= 0x9f) n = t & 0x0f, pos_ += 1;
  else if (t == 0xdc) n = Big(pos_ + 1, 2), pos_ += 3;
  else n = Big(pos_ + 1, 4), pos_ += 5;
  return true;
}

bool Reader::MapHeader(std::size_t& n) {
  if (Peek() != Kind::Object) return false;
  const uint8_t t = Type();
  if (t <= 0x8f) n = t & 0x0f, pos_ += 1;
  else if (t == 0xde) n = Big(pos_ + 1, 2), pos_ += 3;
  else n = Big(pos_ + 1, 4), pos_ += 5;
  return true;
}

void Reader::Skip() {
  std::size_t n = 0;
  if (ArrayHeader(n)) {
    for (std::size_t i = 0; i < n; ++i) Skip();
    return;
  }
  if (MapHeader(n)) {
    for (std::size_t i = 0; i < 2 * n; ++i) Skip();
    return;
  }
  const uint8_t t = Type();
  std::size_t size = 1;
  if (t <= 0x7f || t >= 0xe0 || t == 0xc0 || t == 0xc2 || t == 0xc3) size = 1;
  else if (t <= 0xbf) size = 1 + (t & 0x1f);
  else if (t == 0xc4 || t == 0xd9) size = 2 + Big(pos_ + 1, 1);
  else if (t == 0xc5 || t == 0xda) size = 3 + Big(pos_ + 1, 2);
  else if (t == 0xc6 || t == 0xdb) size = 5 + Big(pos_ + 1, 4);
  else if (t == 0xc7) size = 3 + Big(pos_ + 1, 1);
  else if (t == 0xc8) size = 4 + Big(pos_ + 1, 2);
  else if (t == 0xc9) size = 6 + Big(pos_ + 1, 4);
  else if (t == 0xca) size = 5;
  else if (t == 0xcb) size = 9;
  else if (t >= 0xcc && t <= 0xd3) size = 1 + static_cast<std::size_t>(1 << ((t - (t >= 0xd0 ? 0xd0 : 0xcc)) & 3));
  else if (t >= 0xd4 && t <= 0xd8) size = 2 + static_cast<std::size_t>(1 << (t - 0xd4));
  pos_ += size;
}

}  // namespace kv::common
