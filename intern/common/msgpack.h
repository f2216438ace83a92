// MessagePack written and read in place, without building a document tree:
// the local channel's replies carry hundreds of records several times a
// second, and a tree per message costs far more than the bytes themselves.
// Bytes handed to the Reader have passed CheckMsgpack, so every length and
// nesting level in them is known to fit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/util.h"

namespace kv::common {

class Writer {
 public:
  void Nil() { out_ += '\xc0'; }
  void Bool(bool b) { out_ += b ? '\xc3' : '\xc2'; }
  void Int(int64_t n);
  void Uint(uint64_t n);
  void Double(double d);
  void Str(std::string_view s);
  void ArrayHeader(std::size_t n);
  void MapHeader(std::size_t n);

  std::string& bytes() { return out_; }

 private:
  void Big(uint8_t type, uint64_t n, int width);
  std::string out_;
};

// The kinds a type byte announces, named as error texts name them.
enum class Kind { Nil, Boolean, Integer, Float, String, Binary, Array, Object, Ext };
std::string_view KindName(Kind kind);

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  Kind Peek() const;
  bool AtEnd() const { return pos_ >= bytes_.size(); }

  // Each reads the next value when it is of its kind; otherwise nothing is
  // consumed and the result is false.
  bool Nil();
  bool Bool(bool& out);
  // Negative and positive integers; positives above int64 set out_of_range.
  bool Int(int64_t& out, bool& out_of_range);
  bool Uint(uint64_t& out);
  bool Double(double& out);
  bool Str(std::string& out);
  bool ArrayHeader(std::size_t& n);
  bool MapHeader(std::size_t& n);
  // Passes over the next value whatever it holds.
  void Skip();

 private:
  uint8_t Type() const { return static_cast<uint8_t>(bytes_[pos_]); }
  uint64_t Big(std::size_t at, int width) const;

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace kv::common
