// JSON forms of the records, driven by Fields<T>::Visit.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "models/detail.h"
#include "models/json_reader.h"
#include "models/models.h"

namespace kv::models {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------- texts

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The bytes from pos that make one well-formed UTF-8 sequence (whole true),
// or else the longest start of one that could still have become well formed,
// at least one byte (whole false): the piece one U+FFFD stands for, as the
// Unicode standard recommends and the document parser's writer does.
size_t SequenceAt(std::string_view s, size_t pos, bool& whole) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  whole = true;
  if (lead < 0x80) return 1;
  size_t len = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    whole = false;
    return 1;
  }
  size_t n = 1;
  for (; n < len && pos + n < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[pos + n]);
    if (n == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) break;
  }
  whole = n == len;
  return n;
}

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
  // Bytes that are not UTF-8 are written as U+FFFD: the file must stay a
  // text that both readers take.
  void String(std::string_view s) {
    out_ += '"';
    for (size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        bool whole = false;
        const size_t n = SequenceAt(s, i, whole);
        out_ += whole ? s.substr(i, n) : kReplacement;
        i += n;
        continue;
      }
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
      ++i;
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

// Names the first text field that is not UTF-8, in Fields order.
struct TextCheck {
  const char* record;
  std::string& first;

  void Into(const char* key, const std::string& v) const {
    if (first.empty() && !IsUtf8(v)) first = fmt::format("{}.{}", record, key);
  }
  void Into(const char*, bool) const {}
  void Into(const char*, int64_t) const {}
  void Into(const char*, const Time&) const {}
  template <class T>
  void Into(const char* key, const std::vector<T>& list) const {
    for (const T& item : list) Into(key, item);
  }
  template <class T>
  void Into(const char* key, const std::map<std::string, T>& map) const {
    for (const auto& [k, item] : map) {
      if (first.empty() && !IsUtf8(k)) first = fmt::format("{}.{}", record, key);
      Into(key, item);
    }
  }
  template <Record T>
  void Into(const char*, const T& value) const {
    Fields<T>::Visit(value, [&](const char* field_key, const auto& field) {
      TextCheck{Fields<T>::kName, first}.Into(field_key, field);
    });
  }
};

}  // namespace

bool IsUtf8(std::string_view text) {
  bool whole = true;
  for (size_t i = 0; i < text.size() && whole;) i += SequenceAt(text, i, whole);
  return whole;
}

std::string ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool whole = false;
    const size_t n = SequenceAt(text, i, whole);
    out += whole ? text.substr(i, n) : kReplacement;
    i += n;
  }
  return out;
}

template <Record T>
std::string FirstNonUtf8Field(const T& record) {
  std::string first;
  TextCheck{Fields<T>::kName, first}.Into("", record);
  return first;
}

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
  template std::string FirstNonUtf8Field<T>(const T&);         \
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
