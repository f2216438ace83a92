// A one-pass reader that lays a JSON text straight over a record, without
// building a document first: a configuration with hundreds of peers loads in
// a fraction of the document parser's time, which every command pays at start.
//
// It only takes the plain case. At anything else (a syntax error, a type
// mismatch, a duplicate key, a bad time, deep nesting, a byte-order mark) it
// gives up and returns false, and the caller decodes again with the document
// parser, whose results and error texts are the reference. So it must never
// accept a text that parser rejects, nor read one differently.
// Not part of the module's face.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "models/models.h"

namespace kv::models::detail {

// The reference decoder over a parsed document, with the exact error texts;
// DecodeOver takes it when the direct reader gives up.
template <Record T>
util::Status DecodeThroughDocument(T& record, std::string_view text);

class DirectReader {
 public:
  explicit DirectReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The whole text must be one object followed by blanks only.
  template <Record T>
  bool Document(T& record) {
    SkipBlanks();
    if (p_ == end_ || *p_ != '{') return false;
    if (!Into(record, 0)) return false;
    SkipBlanks();
    return p_ == end_;
  }

 private:
  static constexpr int kMaxDepth = 64;  // as the document path's nesting limit

  bool Into(std::string& v, int) {
    if (TakeWord("null")) return true;
    return String(v);
  }
  bool Into(bool& v, int) {
    if (TakeWord("null")) return true;
    if (TakeWord("true")) {
      v = true;
      return true;
    }
    if (TakeWord("false")) {
      v = false;
      return true;
    }
    return false;
  }
  bool Into(int64_t& v, int) {
    if (TakeWord("null")) return true;
    return Integer(v);
  }
  bool Into(Time& v, int) {
    if (TakeWord("null")) return true;
    if (!String(scratch_)) return false;
    auto t = Time::ParseRFC3339(scratch_);
    if (!t) return false;
    v = *t;
    return true;
  }

  template <class T>
  bool Into(std::vector<T>& list, int depth) {
    if (TakeWord("null")) {
      list.clear();
      return true;
    }
    if (!Open('[', depth)) return false;
    list.clear();
    if (Close(']')) return true;
    for (;;) {
      T value{};
      if (!Into(value, depth)) return false;
      list.push_back(std::move(value));
      if (const Step step = NextOrClose(']'); step != Step::kMore) return step == Step::kClosed;
    }
  }

  template <class T>
  bool Into(std::map<std::string, T>& map, int depth) {
    if (TakeWord("null")) {
      map.clear();
      return true;
    }
    if (!Open('{', depth)) return false;
    map.clear();
    if (Close('}')) return true;
    for (;;) {
      std::string key;
      if (!String(key) || !Colon()) return false;
      auto [slot, inserted] = map.try_emplace(std::move(key));
      if (!inserted || !Into(slot->second, depth)) return false;
      if (const Step step = NextOrClose('}'); step != Step::kMore) return step == Step::kClosed;
    }
  }

  template <Record T>
  bool Into(T& record, int depth) {
    if (TakeWord("null")) return true;
    if (!Open('{', depth)) return false;
    if (Close('}')) return true;
    uint64_t seen = 0;  // fields already given: a second one goes to the document parser
    int expected = 0;   // files list the fields in order: try the next one first
    for (;;) {
      std::string_view key;
      if (!Key(key) || !Colon()) return false;
      bool matched = false, ok = true;
      for (int pass = 0; pass < 2 && !matched; ++pass) {
        int index = 0;
        Fields<T>::Visit(record, [&](const char* name, auto& field) {
          if (!matched && (pass == 0) == (index == expected) && SameKey(key, name)) {
            matched = true;
            const uint64_t bit = uint64_t{1} << index;
            ok = (seen & bit) == 0 && Into(field, depth);
            seen |= bit;
            expected = index + 1;
          }
          ++index;
        });
      }
      if (!(matched ? ok : SkipValue(depth))) return false;
      if (const Step step = NextOrClose('}'); step != Step::kMore) return step == Step::kClosed;
    }
  }

  // ------------------------------------------------------------ tokens
  // Stops at the name's end, also for a key holding a zero byte.
  static bool SameKey(std::string_view key, const char* name) {
    size_t i = 0;
    for (; i < key.size(); ++i)
      if (name[i] == '\0' || name[i] != key[i]) return false;
    return name[i] == '\0';
  }
  void SkipBlanks();
  bool TakeWord(std::string_view word);
  bool Open(char bracket, int& depth);
  bool Close(char bracket);
  bool Colon();
  // After a member: "," (more follows), the closing bracket, or neither.
  enum class Step { kMore, kClosed, kBad };
  Step NextOrClose(char bracket);
  bool Integer(int64_t& v);
  bool Number();
  bool String(std::string& out);
  // A key as a view: into the text when it holds no escape, else into key_.
  bool Key(std::string_view& key);
  bool SkipValue(int depth);
  bool Escape(std::string& out);
  bool Utf8Sequence(std::string& out);

  const char* p_;
  const char* end_;
  std::string scratch_, key_;
};

}  // namespace kv::models::detail
