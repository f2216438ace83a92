// Typed values to JSON trees and back, driven by Fields<T>::Visit; the frames
// turn the trees into MessagePack. Decoding checks every type it meets.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/detail.h"

namespace kv::common {
namespace {

using models::Fields;
using models::Record;
using nlohmann::json;
using util::Time;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kMaxZoneOffset = 24 * 3600;  // zones stay well inside a day

// ---------------------------------------------------------------- encoder

// Declared first: the containers and records call each other.
template <class T>
json Encode(const std::vector<T>& list);
template <class T>
json Encode(const std::map<std::string, T>& map);
template <Record T>
json Encode(const T& record);

json Encode(const std::string& s) { return s; }
json Encode(bool b) { return b; }
json Encode(int64_t n) { return n; }
json Encode(double d) { return d; }
// The exact instant and its zone, with no text form to round through.
json Encode(const Time& t) { return json::array({t.unix_sec, t.nsec, t.offset_sec}); }

template <class T>
json Encode(const std::vector<T>& list) {
  json out = json::array();
  for (const T& item : list) out.push_back(Encode(item));
  return out;
}

template <class T>
json Encode(const std::map<std::string, T>& map) {
  json out = json::object();
  for (const auto& [key, item] : map) out[key] = Encode(item);
  return out;
}

template <Record T>
json Encode(const T& record) {
  json out = json::object();
  Fields<T>::Visit(record, [&](const char* key, const auto& field) { out[key] = Encode(field); });
  return out;
}

// ---------------------------------------------------------------- decoder

// Decodes one tree into a C++ value; `where` names the field for errors.
class Decoder {
 public:
  explicit Decoder(std::string where) : where_(std::move(where)) {}

  util::Status Into(const json& j, std::string& v) const {
    if (!j.is_string()) return Mismatch(j, "text");
    v = j.get_ref<const std::string&>();
    return {};
  }
  util::Status Into(const json& j, bool& v) const {
    if (!j.is_boolean()) return Mismatch(j, "flag");
    v = j.get<bool>();
    return {};
  }
  util::Status Into(const json& j, int64_t& v) const {
    if (j.is_number_unsigned()) {
      if (j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Fail("integer out of range");
    } else if (!j.is_number_integer()) {
      return Mismatch(j, "int");
    }
    v = j.get<int64_t>();
    return {};
  }
  util::Status Into(const json& j, double& v) const {
    if (!j.is_number_float()) return Mismatch(j, "float");
    v = j.get<double>();
    return {};
  }
  util::Status Into(const json& j, Time& t) const {
    if (!j.is_array() || j.size() != 3) return Mismatch(j, "time");
    int64_t sec = 0, nsec = 0, offset = 0;
    if (auto s = Into(j[0], sec); !s) return s;
    if (auto s = Into(j[1], nsec); !s) return s;
    if (auto s = Into(j[2], offset); !s) return s;
    if (nsec < 0 || nsec >= kNanosPerSecond || offset < -kMaxZoneOffset || offset > kMaxZoneOffset)
      return Fail("invalid time");
    t = Time{sec, static_cast<int32_t>(nsec), static_cast<int32_t>(offset)};
    return {};
  }

  template <class T>
  util::Status Into(const json& j, std::vector<T>& list) const {
    if (!j.is_array()) return Mismatch(j, "list");
    list.clear();
    list.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      T item{};
      if (auto s = Decoder(fmt::format("{}[{}]", where_, i)).Into(j[i], item); !s) return s;
      list.push_back(std::move(item));
    }
    return {};
  }

  template <class T>
  util::Status Into(const json& j, std::map<std::string, T>& map) const {
    if (!j.is_object()) return Mismatch(j, "map");
    map.clear();
    for (const auto& [key, item] : j.items()) {
      T value{};
      if (auto s = Decoder(fmt::format("{}[{}]", where_, key)).Into(item, value); !s) return s;
      map.emplace(key, std::move(value));
    }
    return {};
  }

  // Keys missing from the tree leave the field at its default and unknown
  // keys are skipped, so the two programs of neighbouring releases still talk.
  template <Record T>
  util::Status Into(const json& j, T& record) const {
    if (!j.is_object()) return Mismatch(j, Fields<T>::kName);
    util::Status status;
    Fields<T>::Visit(record, [&](const char* key, auto& field) {
      if (!status) return;
      const auto it = j.find(key);
      if (it != j.end())
        status = Decoder(fmt::format("{}.{}", where_, key)).Into(*it, field);
    });
    return status;
  }

  util::Status Into(const json& j, std::monostate&) const {
    if (!j.is_null()) return Mismatch(j, "nil");
    return {};
  }

 private:
  util::Status Fail(std::string_view what) const {
    return util::Fail(fmt::format("{}: {}", where_, what));
  }
  util::Status Mismatch(const json& j, std::string_view want) const {
    return Fail(fmt::format("expected {}, got {}", want, j.type_name()));
  }

  std::string where_;
};

// Builds the alternative at a runtime index.
template <std::size_t... I>
Value MakeAlternative(std::size_t index, std::index_sequence<I...>) {
  Value out;
  ((index == I ? (out.emplace<I>(), 0) : 0), ...);
  return out;
}

}  // namespace

util::Result<json> EncodeValue(const Value& value) {
  if (!IsRegistered(value.index()))
    return util::Fail(fmt::format("type {} is not registered", TypeName(value)));
  json payload = std::visit(
      [](const auto& v) -> json {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return nullptr;
        } else {
          return Encode(v);
        }
      },
      value);
  return json::array({TypeName(value), std::move(payload)});
}

util::Result<Value> DecodeValue(const json& tagged) {
  if (!tagged.is_array() || tagged.size() != 2 || !tagged[0].is_string())
    return util::Fail("a value must be [type, payload]");
  const std::string& tag = tagged[0].get_ref<const std::string&>();
  const auto index = IndexOfTag(tag);
  if (!index) return util::Fail(fmt::format("unknown type \"{}\"", tag));
  Value value = MakeAlternative(*index, std::make_index_sequence<std::variant_size_v<Value>>{});
  util::Status status =
      std::visit([&](auto& v) { return Decoder(std::string(tag)).Into(tagged[1], v); }, value);
  if (!status) return std::unexpected(status.error());
  return value;
}

}  // namespace kv::common
