// JSON forms of the records, driven by Fields<T>::Visit.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "models/detail.h"
#include "models/json_reader.h"
#include "models/models.h"

namespace kv::models {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------- writer

class Writer {
 public:
  explicit Writer(Indent indent) : indent_(indent == Indent::TwoBlanks) { out_.reserve(4096); }
  std::string Take() { return std::move(out_); }

  void Value(const std::string& s) { String(s); }
  void Value(bool b) { out_ += b ? "true" : "false"; }
  void Value(int64_t n) { fmt::format_to(std::back_inserter(out_), "{}", n); }
  void Value(const Time& t) { String(t.RFC3339()); }

  template <class T>
  void Value(const std::vector<T>& list) {
    if (list.empty()) {
      out_ += "null";
      return;
    }
    Open('[');
    for (size_t i = 0; i < list.size(); ++i) {
      Separator(i == 0);
      Value(list[i]);
    }
    Close(']', false);
  }

  template <class T>
  void Value(const std::map<std::string, T>& map) {
    Open('{');
    bool first = true;
    for (const auto& [key, value] : map) {
      Separator(first);
      Key(key);
      Value(value);
      first = false;
    }
    Close('}', map.empty());
  }

  template <Record T>
  void Value(const T& record) {
    Open('{');
    bool first = true;
    Fields<T>::Visit(record, [&](const char* key, const auto& field) {
      Separator(first);
      Key(key);
      Value(field);
      first = false;
    });
    Close('}', first);
  }

 private:
  void Open(char c) {
    out_ += c;
    ++depth_;
  }
  void Close(char c, bool empty) {
    --depth_;
    if (!empty) NewLine();
    out_ += c;
  }
  void Separator(bool first) {
    if (!first) out_ += ',';
    NewLine();
  }
  void NewLine() {
    if (!indent_) return;
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }
  void Key(std::string_view key) {
    String(key);
    out_ += indent_ ? ": " : ":";
  }
  void String(std::string_view s) {
    out_ += '"';
    for (unsigned char c : s) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (c < 0x20) {
            fmt::format_to(std::back_inserter(out_), "\\u{:04x}", c);
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }

  bool indent_;
  int depth_ = 0;
  std::string out_;
};

// ---------------------------------------------------------------- decoder

// Keeps the first type mismatch and lets decoding go on with the rest.
struct Mismatches {
  std::string first;
  void Note(const json& j, const char* record, const char* key, const char* want) {
    if (first.empty())
      first = fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", j.type_name(), record,
                          key, want);
  }
};

struct Decoder {
  Mismatches& errors;
  const char* record;
  const char* key;

  void Into(const json& j, std::string& v) const {
    if (j.is_string()) {
      v = j.get_ref<const std::string&>();
    } else if (!j.is_null()) {
      errors.Note(j, record, key, "string");
    }
  }
  void Into(const json& j, bool& v) const {
    if (j.is_boolean()) {
      v = j.get<bool>();
    } else if (!j.is_null()) {
      errors.Note(j, record, key, "bool");
    }
  }
  void Into(const json& j, int64_t& v) const {
    if (j.is_number_integer() && !(j.is_number_unsigned() && j.get<uint64_t>() > INT64_MAX)) {
      v = j.get<int64_t>();
    } else if (!j.is_null()) {
      errors.Note(j, record, key, "int");
    }
  }
  void Into(const json& j, Time& v) const {
    if (j.is_null()) return;
    if (!j.is_string()) {
      errors.Note(j, record, key, "time");
      return;
    }
    if (auto t = Time::ParseRFC3339(j.get_ref<const std::string&>())) {
      v = *t;
    } else if (errors.first.empty()) {
      errors.first = fmt::format("json: field {}.{}: {}", record, key, t.error().msg);
    }
  }
  template <class T>
  void Into(const json& j, std::vector<T>& list) const {
    if (j.is_null()) {
      list.clear();
      return;
    }
    if (!j.is_array()) {
      errors.Note(j, record, key, "list");
      return;
    }
    list.clear();
    list.reserve(j.size());
    for (const json& item : j) {
      T value{};
      Into(item, value);
      list.push_back(std::move(value));
    }
  }
  template <class T>
  void Into(const json& j, std::map<std::string, T>& map) const {
    if (j.is_null()) {
      map.clear();
      return;
    }
    if (!j.is_object()) {
      errors.Note(j, record, key, "map");
      return;
    }
    map.clear();
    for (const auto& [k, item] : j.items()) Into(item, map[k]);
  }
  template <Record T>
  void Into(const json& j, T& value) const {
    if (j.is_null()) return;
    if (!j.is_object()) {
      errors.Note(j, record, key, Fields<T>::kName);
      return;
    }
    Fields<T>::Visit(value, [&](const char* field_key, auto& field) {
      const auto it = j.find(field_key);
      if (it != j.end()) Decoder{errors, Fields<T>::kName, field_key}.Into(*it, field);
    });
  }
};

}  // namespace

template <Record T>
std::string ToJSON(const T& record, Indent indent) {
  Writer w(indent);
  w.Value(record);
  return w.Take();
}

template <Record T>
util::Status detail::DecodeThroughDocument(T& record, std::string_view text) {
  if (JsonTooDeep(text)) return util::Fail("json: nesting too deep");
  json parsed;
  try {
    parsed = json::parse(text);
  } catch (const json::exception& e) {
    return util::Fail(fmt::format("json: {}", e.what()));
  }
  Mismatches errors;
  if (!parsed.is_object()) {
    errors.Note(parsed, Fields<T>::kName, "(document)", Fields<T>::kName);
    return util::Fail(errors.first);
  }
  Decoder{errors, Fields<T>::kName, ""}.Into(parsed, record);
  if (!errors.first.empty()) return util::Fail(errors.first);
  return {};
}

template <Record T>
util::Status DecodeOver(T& record, std::string_view text) {
  // The plain case in one pass, over a copy so that giving up leaves the
  // record as it was; anything else through the document.
  T direct = record;
  if (detail::DirectReader(text).Document(direct)) {
    record = std::move(direct);
    return {};
  }
  return detail::DecodeThroughDocument(record, text);
}

#define KV_JSON_RECORD(T)                                      \
  template std::string ToJSON<T>(const T&, Indent);            \
  template util::Status DecodeOver<T>(T&, std::string_view);   \
  template util::Status detail::DecodeThroughDocument<T>(T&, std::string_view);
KV_JSON_RECORD(Relay)
KV_JSON_RECORD(Peer)
KV_JSON_RECORD(Wireguard)
KV_JSON_RECORD(Config)
KV_JSON_RECORD(Credentials)
KV_JSON_RECORD(WgPeer)
KV_JSON_RECORD(AppState)
KV_JSON_RECORD(AgentState)
KV_JSON_RECORD(Auth)
#undef KV_JSON_RECORD

}  // namespace kv::models
