// Typed values to MessagePack and back, written and read in place, driven by
// Fields<T>::Visit. Decoding checks every type it meets.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/detail.h"

namespace kv::common {
namespace {

using models::Fields;
using models::Record;
using util::Time;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kMaxZoneOffset = 24 * 3600;  // zones stay well inside a day
// What a map entry costs beyond its key and value: the tree node and the
// key's text object.
constexpr std::size_t kMapNodeCost = 64;

// The field names of a record as MessagePack texts, header included, made
// once per type: the encoder copies them and the decoder knows a key that
// comes in field order by one comparison of bytes.
template <Record T>
const std::vector<std::string>& EncodedNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    const T record{};
    Fields<T>::Visit(record, [&](const char* name, const auto&) {
      Writer w;
      w.Str(name);
      out.push_back(w.Take());
    });
    return out;
  }();
  return names;
}

// ---------------------------------------------------------------- encoder

// Declared first: the containers and records call each other.
template <class T>
void Encode(Writer& w, const std::vector<T>& list);
template <class T>
void Encode(Writer& w, const std::map<std::string, T>& map);
template <Record T>
void Encode(Writer& w, const T& record);

void Encode(Writer& w, const std::string& s) { w.Str(s); }
void Encode(Writer& w, bool b) { w.Bool(b); }
void Encode(Writer& w, int64_t n) { w.Int(n); }
void Encode(Writer& w, double d) { w.Double(d); }
// The exact instant and its zone, with no text form to round through.
void Encode(Writer& w, const Time& t) {
  w.ArrayHeader(3);
  w.Int(t.unix_sec);
  w.Int(t.nsec);
  w.Int(t.offset_sec);
}

template <class T>
void Encode(Writer& w, const std::vector<T>& list) {
  w.ArrayHeader(list.size());
  for (const T& item : list) Encode(w, item);
}

template <class T>
void Encode(Writer& w, const std::map<std::string, T>& map) {
  w.MapHeader(map.size());
  for (const auto& [key, item] : map) {
    w.Str(key);
    Encode(w, item);
  }
}

template <Record T>
void Encode(Writer& w, const T& record) {
  const std::vector<std::string>& names = EncodedNames<T>();
  w.MapHeader(names.size());
  std::size_t i = 0;
  Fields<T>::Visit(record, [&](const char*, const auto& field) {
    w.Raw(names[i++]);
    Encode(w, field);
  });
}

// ---------------------------------------------------------------- decoder

// True when the text in the bytes is the field name; no strlen per field.
bool SameName(std::string_view key, const char* name) {
  for (const char c : key) {
    if (*name == '\0' || *name != c) return false;
    ++name;
  }
  return *name == '\0';
}

// Decodes one value into a C++ value. Its place ("Peer.Name", "PeerList[3]")
// is spelled out only for an error: most values decode without one. Each
// step answers true or false; the first failure's text goes to *error.
class Decoder {
 public:
  Decoder(const char* root, std::string* error, std::size_t* budget)
      : piece_(root), error_(error), budget_(budget) {}
  Decoder(const Decoder* parent, const char* name)
      : parent_(parent), piece_(name), style_('.'), error_(parent->error_), budget_(parent->budget_) {}
  Decoder(const Decoder* parent, std::string_view key)
      : parent_(parent), key_(key), style_('['), error_(parent->error_), budget_(parent->budget_) {}
  Decoder(const Decoder* parent, std::size_t index)
      : parent_(parent), index_(index), style_('#'), error_(parent->error_), budget_(parent->budget_) {}

  [[gnu::always_inline]] bool Into(Reader& r, std::string& v) const { return r.Str(v) || Mismatch(r, "text"); }
  [[gnu::always_inline]] bool Into(Reader& r, bool& v) const { return r.Bool(v) || Mismatch(r, "flag"); }
  [[gnu::always_inline]] bool Into(Reader& r, int64_t& v) const {
    bool out_of_range = false;
    if (!r.Int(v, out_of_range)) return Mismatch(r, "int");
    return !out_of_range || Fail("integer out of range");
  }
  bool Into(Reader& r, double& v) const { return r.Double(v) || Mismatch(r, "float"); }
  [[gnu::always_inline]] bool Into(Reader& r, Time& t) const {
    std::size_t n = 0;
    if (!r.ArrayHeader(n)) return Mismatch(r, "time");
    if (n != 3) return Fail("expected time, got array");
    int64_t sec = 0, nsec = 0, offset = 0;
    if (!Into(r, sec) || !Into(r, nsec) || !Into(r, offset)) return false;
    if (nsec < 0 || nsec >= kNanosPerSecond || offset < -kMaxZoneOffset || offset > kMaxZoneOffset)
      return Fail("invalid time");
    t = Time{sec, static_cast<int32_t>(nsec), static_cast<int32_t>(offset)};
    return true;
  }

  template <class T>
  bool Into(Reader& r, std::vector<T>& list) const {
    std::size_t n = 0;
    if (!r.ArrayHeader(n)) return Mismatch(r, "list");
    list.clear();
    // Each item takes a byte at least, and is paid for before it is made.
    list.reserve(std::min({n, r.Left(), *budget_ / sizeof(T)}));
    for (std::size_t i = 0; i < n; ++i)
      if (!Charge(sizeof(T)) || !Decoder(this, i).Into(r, list.emplace_back())) return false;
    return true;
  }

  template <class T>
  bool Into(Reader& r, std::map<std::string, T>& map) const {
    std::size_t n = 0;
    if (!r.MapHeader(n)) return Mismatch(r, "map");
    map.clear();
    std::string_view key;
    for (std::size_t i = 0; i < n; ++i) {
      if (!r.StrView(key)) return Fail("map key is not a text");
      if (!Charge(kMapNodeCost + sizeof(T))) return false;
      T value{};
      if (!Decoder(this, key).Into(r, value)) return false;
      map.insert_or_assign(std::string(key), std::move(value));
    }
    return true;
  }

  // Keys missing from the map leave the field at its default and unknown
  // keys are skipped, so the two programs of neighbouring releases still talk.
  template <Record T>
  bool Into(Reader& r, T& record) const {
    std::size_t left = 0;
    if (!r.MapHeader(left)) return Mismatch(r, Fields<T>::kName);
    // One pass over the fields takes the keys that come in field order, as
    // this encoder writes them; the rest are looked up one by one.
    const std::vector<std::string>& names = EncodedNames<T>();
    std::size_t i = 0;
    bool ok = true;
    Fields<T>::Visit(record, [&](const char* name, auto& field) {
      if (ok && left > 0 && r.Take(names[i])) {
        --left;
        ok = Decoder(this, name).Into(r, field);
      }
      ++i;
    });
    std::string_view key;
    for (; ok && left > 0; --left) {
      if (!r.StrView(key)) return Fail("map key is not a text");
      bool known = false;
      Fields<T>::Visit(record, [&](const char* name, auto& field) {
        if (known || !SameName(key, name)) return;
        known = true;
        ok = Decoder(this, name).Into(r, field);
      });
      if (!known && !r.Skip()) return Fail("broken value under \"" + std::string(key) + "\"");
    }
    return ok;
  }

  bool Into(Reader& r, std::monostate&) const { return r.Nil() || Mismatch(r, "nil"); }

 private:
  std::string Where() const {
    std::string where = parent_ ? parent_->Where() : std::string();
    switch (style_) {
      case '.': return where + "." + piece_;
      case '[': return where + "[" + std::string(key_) + "]";
      case '#': return where + fmt::format("[{}]", index_);
      default: return where + piece_;
    }
  }
  [[gnu::cold, gnu::noinline]] bool Fail(std::string_view what) const {
    *error_ = fmt::format("{}: {}", Where(), what);
    return false;
  }
  // Takes bytes from the message's allowance for what decoding may build.
  [[gnu::always_inline]] bool Charge(std::size_t bytes) const {
    if (bytes > *budget_) return TooLarge();
    *budget_ -= bytes;
    return true;
  }
  [[gnu::cold, gnu::noinline]] bool TooLarge() const {
    return Fail("the decoded message would take too much memory for its size");
  }
  [[gnu::cold, gnu::noinline]] bool Mismatch(const Reader& r, std::string_view want) const {
    return Fail(fmt::format("expected {}, got {}", want, KindName(r.Peek())));
  }

  const Decoder* parent_ = nullptr;
  const char* piece_ = "";
  std::string_view key_;
  std::size_t index_ = 0;
  char style_ = 0;
  std::string* error_;
  std::size_t* budget_;
};

// Builds the alternative at a runtime index.
template <std::size_t... I>
Value MakeAlternative(std::size_t index, std::index_sequence<I...>) {
  Value out;
  ((index == I ? (out.emplace<I>(), 0) : 0), ...);
  return out;
}

}  // namespace

util::Status EncodeValue(Writer& w, const Value& value) {
  if (!IsRegistered(value.index()))
    return util::Fail(fmt::format("type {} is not registered", TypeName(value)));
  w.ArrayHeader(2);
  w.Str(TypeName(value));
  std::visit(
      [&](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) w.Nil();
        else Encode(w, v);
      },
      value);
  return {};
}

util::Result<Value> DecodeValue(Reader& r, std::size_t& budget) {
  std::size_t n = 0;
  std::string_view tag;
  if (!r.ArrayHeader(n) || n != 2 || !r.StrView(tag)) return util::Fail("a value must be [type, payload]");
  const auto index = IndexOfTag(tag);
  if (!index) return util::Fail(fmt::format("unknown type \"{}\"", tag));
  Value value = MakeAlternative(*index, std::make_index_sequence<std::variant_size_v<Value>>{});
  std::string error;
  // The registry's own copy of the name outlives this call; the tag's bytes may not.
  const char* root = TypeName(*index).data();
  if (!std::visit([&](auto& v) { return Decoder(root, &error, &budget).Into(r, v); }, value)) return util::Fail(error);
  return value;
}

}  // namespace kv::common
