// The direct reader's tokens: strict JSON (RFC 8259) with UTF-8 checked as
// the document parser checks it, so both accept exactly the same texts.
#include "models/json_reader.h"

#include <charconv>
#include <cstring>

namespace kv::models::detail {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte a string may hold as it is: printable ASCII but the quote and the
// backslash.
bool IsPlain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

void DirectReader::SkipBlanks() {
  while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

bool DirectReader::TakeWord(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
    return false;
  p_ += word.size();
  return true;
}

bool DirectReader::Open(char bracket, int& depth) {
  if (p_ == end_ || *p_ != bracket || ++depth > kMaxDepth) return false;
  ++p_;
  SkipBlanks();
  return true;
}

bool DirectReader::Close(char bracket) {
  if (p_ == end_ || *p_ != bracket) return false;
  ++p_;
  return true;
}

bool DirectReader::Colon() {
  SkipBlanks();
  if (p_ == end_ || *p_ != ':') return false;
  ++p_;
  SkipBlanks();
  return true;
}

DirectReader::Step DirectReader::NextOrClose(char bracket) {
  SkipBlanks();
  if (p_ == end_) return Step::kBad;
  if (*p_ == ',') {
    ++p_;
    SkipBlanks();
    return Step::kMore;
  }
  if (*p_ != bracket) return Step::kBad;
  ++p_;
  return Step::kClosed;
}

// Only an integer that fits: a fraction, an exponent or a larger number is a
// mismatch for the document path to report.
bool DirectReader::Integer(int64_t& v) {
  const bool negative = p_ != end_ && *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_ || !IsDigit(*p_)) return false;
  if (*p_ == '0' && p_ + 1 != end_ && IsDigit(p_[1])) return false;
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; p_ != end_ && IsDigit(*p_); ++p_) {
    const uint64_t digit = static_cast<uint64_t>(*p_ - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
  v = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// A number no field takes. One that overflows a double is an error for the
// document parser, so the reader gives up on every number out of range.
bool DirectReader::Number() {
  const char* start = p_;
  if (p_ != end_ && *p_ == '-') ++p_;
  if (p_ == end_ || !IsDigit(*p_)) return false;
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  double value = 0;
  const auto [stop, error] = std::from_chars(start, p_, value);
  return error == std::errc() && stop == p_;
}

bool DirectReader::String(std::string& out) {
  if (p_ == end_ || *p_ != '"') return false;
  ++p_;
  const char* start = p_;
  while (p_ != end_ && IsPlain(static_cast<unsigned char>(*p_))) ++p_;
  out.assign(start, p_);
  for (;;) {
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!Escape(out)) return false;
    } else if (c >= 0x80) {
      if (!Utf8Sequence(out)) return false;
    } else if (IsPlain(c)) {
      out += static_cast<char>(c);
      ++p_;
    } else {
      return false;  // a control byte must be escaped
    }
  }
}

bool DirectReader::Key(std::string_view& key) {
  if (p_ == end_ || *p_ != '"') return false;
  const char* start = p_ + 1;
  const char* q = start;
  while (q != end_ && IsPlain(static_cast<unsigned char>(*q))) ++q;
  if (q != end_ && *q == '"') {
    key = std::string_view(start, static_cast<size_t>(q - start));
    p_ = q + 1;
    return true;
  }
  if (!String(key_)) return false;
  key = key_;
  return true;
}

// After the backslash: one escape, written to out in UTF-8.
bool DirectReader::Escape(std::string& out) {
  ++p_;
  if (p_ == end_) return false;
  const char e = *p_++;
  switch (e) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return false;
  }
  auto hex4 = [&](uint32_t& unit) {
    if (end_ - p_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = HexValue(*p_++);
      if (h < 0) return false;
      unit = unit << 4 | static_cast<uint32_t>(h);
    }
    return true;
  };
  uint32_t unit = 0;
  if (!hex4(unit)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low half alone
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    uint32_t low = 0;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  util::AppendUtf8(out, unit);
  return true;
}

// One multi-byte character, well formed: no overlong form, no surrogate,
// nothing past U+10FFFF.
bool DirectReader::Utf8Sequence(std::string& out) {
  const std::string_view rest(p_, static_cast<size_t>(end_ - p_));
  char32_t cp = 0;
  const size_t len = util::DecodeUtf8(rest, 0, cp);
  if (len == 0) return false;
  out.append(p_, len);
  p_ += len;
  return true;
}

// A value no field takes: checked as strictly, and dropped.
bool DirectReader::SkipValue(int depth) {
  if (p_ == end_) return false;
  switch (*p_) {
    case '"': return String(scratch_);
    case 't': return TakeWord("true");
    case 'f': return TakeWord("false");
    case 'n': return TakeWord("null");
    case '[': {
      if (!Open('[', depth)) return false;
      if (Close(']')) return true;
      for (;;) {
        if (!SkipValue(depth)) return false;
        if (const Step step = NextOrClose(']'); step != Step::kMore) return step == Step::kClosed;
      }
    }
    case '{': {
      if (!Open('{', depth)) return false;
      if (Close('}')) return true;
      for (;;) {
        if (!String(scratch_) || !Colon() || !SkipValue(depth)) return false;
        if (const Step step = NextOrClose('}'); step != Step::kMore) return step == Step::kClosed;
      }
    }
    default: return Number();
  }
}

}  // namespace kv::models::detail
