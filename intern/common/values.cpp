// Typed values to MessagePack and back, written and read in place, driven by
// Fields<T>::Visit. Decoding checks every type it meets.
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
  std::size_t fields = 0;
  Fields<T>::Visit(record, [&](const char*, const auto&) { ++fields; });
  w.MapHeader(fields);
  Fields<T>::Visit(record, [&](const char* key, const auto& field) {
    w.Str(key);
    Encode(w, field);
  });
}

// ---------------------------------------------------------------- decoder

// Decodes one value into a C++ value. Its place ("Peer.Name", "PeerList[3]")
// is spelled out only for an error: most values decode without one.
class Decoder {
 public:
  explicit Decoder(std::string_view root) : piece_(root) {}
  Decoder(const Decoder* parent, std::string_view name, char style) : parent_(parent), piece_(name), style_(style) {}
  Decoder(const Decoder* parent, std::size_t index) : parent_(parent), index_(index), style_('#') {}

  util::Status Into(Reader& r, std::string& v) const {
    if (!r.Str(v)) return Mismatch(r, "text");
    return {};
  }
  util::Status Into(Reader& r, bool& v) const {
    if (!r.Bool(v)) return Mismatch(r, "flag");
    return {};
  }
  util::Status Into(Reader& r, int64_t& v) const {
    bool out_of_range = false;
    if (!r.Int(v, out_of_range)) return Mismatch(r, "int");
    if (out_of_range) return Fail("integer out of range");
    return {};
  }
  util::Status Into(Reader& r, double& v) const {
    if (!r.Double(v)) return Mismatch(r, "float");
    return {};
  }
  util::Status Into(Reader& r, Time& t) const {
    std::size_t n = 0;
    if (r.Peek() != Kind::Array) return Mismatch(r, "time");
    r.ArrayHeader(n);
    if (n != 3) {
      for (std::size_t i = 0; i < n; ++i) r.Skip();
      return Fail("expected time, got array");
    }
    int64_t sec = 0, nsec = 0, offset = 0;
    if (auto s = Into(r, sec); !s) return s;
    if (auto s = Into(r, nsec); !s) return s;
    if (auto s = Into(r, offset); !s) return s;
    if (nsec < 0 || nsec >= kNanosPerSecond || offset < -kMaxZoneOffset || offset > kMaxZoneOffset)
      return Fail("invalid time");
    t = Time{sec, static_cast<int32_t>(nsec), static_cast<int32_t>(offset)};
    return {};
  }

  template <class T>
  util::Status Into(Reader& r, std::vector<T>& list) const {
    std::size_t n = 0;
    if (!r.ArrayHeader(n)) return Mismatch(r, "list");
    list.clear();
    list.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      T item{};
      if (auto s = Decoder(this, i).Into(r, item); !s) return s;
      list.push_back(std::move(item));
    }
    return {};
  }

  template <class T>
  util::Status Into(Reader& r, std::map<std::string, T>& map) const {
    std::size_t n = 0;
    if (!r.MapHeader(n)) return Mismatch(r, "map");
    map.clear();
    for (std::size_t i = 0; i < n; ++i) {
      std::string key;
      if (!r.Str(key)) return Fail("map key is not a text");
      T value{};
      if (auto s = Decoder(this, key, '[').Into(r, value); !s) return s;
      map.insert_or_assign(std::move(key), std::move(value));
    }
    return {};
  }

  // Keys missing from the map leave the field at its default and unknown
  // keys are skipped, so the two programs of neighbouring releases still talk.
  template <Record T>
  util::Status Into(Reader& r, T& record) const {
    std::size_t n = 0;
    if (!r.MapHeader(n)) return Mismatch(r, Fields<T>::kName);
    // One pass over the fields takes the keys that come in field order (as
    // this encoder writes them); the rest are looked up one by one.
    std::size_t left = n;
    std::string key;
    bool have_key = false;
    util::Status status;
    const auto next_key = [&] {
      have_key = left > 0;
      if (have_key && !r.Str(key)) status = Fail("map key is not a text");
      if (have_key) --left;
      return status.has_value();
    };
    if (!next_key()) return status;
    Fields<T>::Visit(record, [&](const char* name, auto& field) {
      if (!have_key || !status || key != name) return;
      status = Decoder(this, name, '.').Into(r, field);
      if (status) next_key();
    });
    while (status && have_key) {
      bool known = false;
      Fields<T>::Visit(record, [&](const char* name, auto& field) {
        if (known || key != name) return;
        known = true;
        status = Decoder(this, name, '.').Into(r, field);
      });
      if (!status) break;
      if (!known) r.Skip();
      next_key();
    }
    return status;
  }

  util::Status Into(Reader& r, std::monostate&) const {
    if (!r.Nil()) return Mismatch(r, "nil");
    return {};
  }

 private:
  std::string Where() const {
    std::string where = parent_ ? parent_->Where() : std::string();
    switch (style_) {
      case '.': return where + "." + std::string(piece_);
      case '[': return where + "[" + std::string(piece_) + "]";
      case '#': return where + fmt::format("[{}]", index_);
      default: return where + std::string(piece_);
    }
  }
  util::Status Fail(std::string_view what) const {
    return util::Fail(fmt::format("{}: {}", Where(), what));
  }
  util::Status Mismatch(const Reader& r, std::string_view want) const {
    return Fail(fmt::format("expected {}, got {}", want, KindName(r.Peek())));
  }

  const Decoder* parent_ = nullptr;
  std::string_view piece_;
  std::size_t index_ = 0;
  char style_ = 0;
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

util::Result<Value> DecodeValue(Reader& r) {
  std::size_t n = 0;
  std::string tag;
  if (!r.ArrayHeader(n)) {
    r.Skip();
    return util::Fail("a value must be [type, payload]");
  }
  if (n != 2 || !r.Str(tag)) return util::Fail("a value must be [type, payload]");
  const auto index = IndexOfTag(tag);
  if (!index) return util::Fail(fmt::format("unknown type \"{}\"", tag));
  Value value = MakeAlternative(*index, std::make_index_sequence<std::variant_size_v<Value>>{});
  util::Status status = std::visit([&](auto& v) { return Decoder(tag).Into(r, v); }, value);
  if (!status) return std::unexpected(status.error());
  return value;
}

}  // namespace kv::common
