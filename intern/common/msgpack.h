// MessagePack written and read in place, without building a document tree:
// the local channel's replies carry hundreds of records several times a
// second, and a tree per message costs far more than the bytes themselves.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "util/util.h"

namespace kv::common {

// Writes through a pointer into room made ahead, so a value costs a few
// stores rather than a string append.
class Writer {
 public:
  Writer() = default;
  // Writes after the bytes of out, whose capacity is kept from earlier messages.
  explicit Writer(std::string&& out) : out_(std::move(out)), used_(out_.size()) {}

  void Nil() { *Room(1) = '\xc0'; }
  void Bool(bool b) { *Room(1) = b ? '\xc3' : '\xc2'; }
  void Int(int64_t n);
  void Uint(uint64_t n);
  void Double(double d);
  void Str(std::string_view s);
  void ArrayHeader(std::size_t n);
  void MapHeader(std::size_t n);
  // Bytes that already are one whole MessagePack value.
  void Raw(std::string_view encoded) { std::memcpy(Room(encoded.size()), encoded.data(), encoded.size()); }

  std::size_t size() const { return used_; }
  // The bytes written; the writer is spent.
  std::string Take() {
    out_.resize(used_);
    return std::move(out_);
  }

 private:
  // n bytes at the end, for the caller to fill.
  char* Room(std::size_t n) {
    if (out_.size() - used_ < n) Grow(n);
    char* at = out_.data() + used_;
    used_ += n;
    return at;
  }
  void Grow(std::size_t n);
  void Big(uint8_t type, uint64_t n, int width);

  std::string out_;  // its size is the room made so far
  std::size_t used_ = 0;
};

// The kinds a type byte announces, named as error texts name them.
enum class Kind { Nil, Boolean, Integer, Float, String, Binary, Array, Object, Ext };
std::string_view KindName(Kind kind);

// Reads in place. Every read checks that its bytes are there, so any input
// is safe to read; a value that is not there or not of the kind asked for
// reads as false.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  Kind Peek() const;
  bool AtEnd() const { return pos_ >= bytes_.size(); }
  std::size_t Left() const { return bytes_.size() - pos_; }
  // True once Skip passed over a value: it was not looked at.
  bool Skipped() const { return skipped_; }

  // Each reads the next value when it is of its kind; otherwise nothing is
  // consumed and the result is false.
  bool Nil() {
    if (Type() != 0xc0) return false;
    ++pos_;
    return true;
  }
  bool Bool(bool& out) {
    const uint8_t t = Type();
    if (t != 0xc2 && t != 0xc3) return false;
    out = t == 0xc3;
    ++pos_;
    return true;
  }
  // Negative and positive integers; positives above int64 set out_of_range.
  bool Int(int64_t& out, bool& out_of_range) {
    const uint8_t t = Type();
    if (t > 0x7f && t < 0xe0) return WideInt(out, out_of_range);
    out = static_cast<int8_t>(t);  // positive or negative fixint
    out_of_range = false;
    ++pos_;
    return true;
  }
  bool Uint(uint64_t& out);
  bool Double(double& out);
  bool Str(std::string& out) {
    std::string_view view;
    if (!StrView(view)) return false;
    if (out.empty()) out.append(view);  // a fresh field: the short path
    else out.assign(view);
    return true;
  }
  // The text in place, valid while the bytes are.
  bool StrView(std::string_view& out) {
    const uint8_t t = Type();
    if (t >= 0xa0 && t <= 0xbf && (t & 0x1fu) < Left()) {  // the common short form, inline
      out = bytes_.substr(pos_ + 1, t & 0x1fu);
      pos_ += 1 + out.size();
      return true;
    }
    return LongStrView(out);
  }
  bool ArrayHeader(std::size_t& n) {
    const uint8_t t = Type();
    if (t < 0x90 || t > 0x9f) return WideHeader(0xdc, n);
    n = t & 0x0fu;  // the common short form, inline
    ++pos_;
    return true;
  }
  bool MapHeader(std::size_t& n) {
    const uint8_t t = Type();
    if (t < 0x80 || t > 0x8f) return WideHeader(0xde, n);
    n = t & 0x0fu;
    ++pos_;
    return true;
  }
  // Passes over these exact bytes when they come next.
  bool Take(std::string_view expected) {
    if (Left() < expected.size() || !SameBytes(bytes_.data() + pos_, expected.data(), expected.size())) return false;
    pos_ += expected.size();
    return true;
  }
  // Passes over the next value whatever it holds; false when it is broken
  // or nests deeper than max_depth.
  bool Skip(int max_depth = 32);

 private:
  uint8_t Type() const { return AtEnd() ? 0xc1 : static_cast<uint8_t>(bytes_[pos_]); }
  // The big-endian number of width bytes after the type byte, when there.
  bool Number(int width, uint64_t& out) const;
  bool LongStrView(std::string_view& out);
  // The 16-bit (type16) and 32-bit (type16 + 1) counted forms.
  bool WideHeader(uint8_t type16, std::size_t& n);
  bool WideInt(int64_t& out, bool& out_of_range);

  // Compares short runs by overlapping words: field names are a few bytes.
  static bool SameBytes(const char* a, const char* b, std::size_t n) {
    const auto word = [](const char* p) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    };
    const auto half = [](const char* p) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    };
    if (n >= 8) {
      for (std::size_t i = 0; i + 8 < n; i += 8)
        if (word(a + i) != word(b + i)) return false;
      return word(a + n - 8) == word(b + n - 8);
    }
    if (n >= 4) return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool skipped_ = false;
};

}  // namespace kv::common
