// JSON forms of the edge records: one field list per record drives both the
// writer (keys in field order) and the decoder that lays a file over a record.
#include <charconv>
#include <limits>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "emodels/emodels.h"

namespace kv::emodels {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ---------------------------------------------------------------- field lists

template <class T>
struct Fields;  // Visit(record, visitor): visitor(key, field) in file order

template <class T>
concept Record = requires { Fields<std::remove_const_t<T>>::kRecord; };

template <>
struct Fields<LocalNetSettings> {
  static constexpr bool kRecord = true;
  template <class R, class V>
  static void Visit(R& r, V&& v) {
    v("Hostname", r.Hostname), v("IsStatic", r.IsStatic), v("LocalIPn", r.LocalIPn), v("Gateway", r.Gateway),
        v("DNS", r.DNS);
  }
};

template <>
struct Fields<ServerSettings> {
  static constexpr bool kRecord = true;
  template <class R, class V>
  static void Visit(R& r, V&& v) {
    v("IP", r.IP), v("Port", r.Port), v("TLSPort", r.TLSPort), v("Username", r.Username), v("Password", r.Password);
  }
};

template <>
struct Fields<ProxySettings> {
  static constexpr bool kRecord = true;
  template <class R, class V>
  static void Visit(R& r, V&& v) {
    v("IP", r.IP), v("ServeIP", r.ServeIP), v("PortStart", r.PortStart), v("PortRange", r.PortRange);
  }
};

template <>
struct Fields<SocksSettings> {
  static constexpr bool kRecord = true;
  template <class R, class V>
  static void Visit(R& r, V&& v) {
    v("IP", r.IP), v("Port", r.Port);
  }
};

template <>
struct Fields<ScanSettings> {
  static constexpr bool kRecord = true;
  template <class R, class V>
  static void Visit(R& r, V&& v) {
    v("Auto", r.Auto), v("Interval", r.Interval), v("Workers", r.Workers), v("Continuous", r.Continuous),
        v("NoScanSubnets", r.NoDiscoverSubnets), v("OnvifScan", r.OnvifScan);
  }
};

template <>
struct Fields<MonitorSettings> {
  static constexpr bool kRecord = true;
  template <class R, class V>
  static void Visit(R& r, V&& v) {
    v("Auto", r.Auto), v("Target", r.Target);
  }
};

template <>
struct Fields<EdgeConfig> {
  static constexpr bool kRecord = true;
  template <class R, class V>
  static void Visit(R& r, V&& v) {
    v("LocalNet", r.LocalNet), v("Server", r.Server), v("Proxy", r.Proxy), v("Socks", r.Socks), v("Scan", r.Scan),
        v("Monitor", r.Monitor);
  }
};

template <>
struct Fields<MonitorConfig> {
  static constexpr bool kRecord = true;
  template <class R, class V>
  static void Visit(R& r, V&& v) {
    v("Name", r.Name), v("TargetIP", r.TargetIP), v("PlugIP", r.PlugIP), v("ErrorLimit", r.ErrorLimit),
        v("PollTime", r.PollTime), v("OffTime", r.OffTime), v("BootTime", r.BootTime), v("Updated", r.Updated);
  }
};

template <>
struct Fields<MonitorLog> {
  static constexpr bool kRecord = true;
  template <class R, class V>
  static void Visit(R& r, V&& v) {
    v("Status", r.Status), v("ErrorCount", r.ErrorCount), v("Log", r.Log), v("LastScan", r.LastScan),
        v("Updated", r.Updated);
  }
};

template <>
struct Fields<Port> {
  static constexpr bool kRecord = true;
  template <class R, class V>
  static void Visit(R& r, V&& v) {
    v("Name", r.Name), v("PortNum", r.PortNum), v("Protocol", r.Protocol), v("Enabled", r.Enabled),
        v("ProxyProtocol", r.ProxyProtocol), v("SourcePort", r.SourcePort), v("Service", r.Service),
        v("OpenAs", r.OpenAs), v("Command", r.Command), v("Updated", r.Updated);
  }
};

template <>
struct Fields<Forward> {
  static constexpr bool kRecord = true;
  template <class R, class V>
  static void Visit(R& r, V&& v) {
    v("Name", r.Name), v("Nodename", r.Nodename), v("IP", r.IP), v("IPint", r.IPint), v("PortNum", r.PortNum),
        v("Protocol", r.Protocol), v("Method", r.Method), v("Service", r.Service), v("SourceIP", r.SourceIP),
        v("SourcePort", r.SourcePort), v("OpenAs", r.OpenAs), v("Command", r.Command), v("Enabled", r.Enabled),
        v("Updated", r.Updated);
  }
};

template <>
struct Fields<Node> {
  static constexpr bool kRecord = true;
  template <class R, class V>
  static void Visit(R& r, V&& v) {
    v("Name", r.Name), v("Hostname", r.Hostname), v("IP", r.IP), v("IPint", r.IPint), v("Network", r.Network),
        v("MAC", r.MAC), v("Vendor", r.Vendor), v("Notes", r.Notes), v("Ports", r.Ports),
        v("Forwards", r.Forwards), v("ProxyMap", r.ProxyMap), v("ForwardsMap", r.ForwardsMap),
        v("Created", r.Created), v("Updated", r.Updated);
  }
};

template <>
struct Fields<Network> {
  static constexpr bool kRecord = true;
  template <class R, class V>
  static void Visit(R& r, V&& v) {
    v("Name", r.Name), v("IFname", r.IFname), v("HostIPMask", r.HostIPMask), v("HostIP", r.HostIP),
        v("HostMask", r.HostMask), v("NetIPMask", r.NetIPMask), v("NetIP", r.NetIP), v("NetMask", r.NetMask),
        v("IPint", r.IPint), v("LastScan", r.LastScan), v("Updated", r.Updated);
  }
};

// ---------------------------------------------------------------- writer

OrderedJson Encode(const std::string& text) { return text; }
OrderedJson Encode(bool value) { return value; }
OrderedJson Encode(int value) { return value; }
OrderedJson Encode(uint32_t value) { return value; }
OrderedJson Encode(const Time& time) { return time.RFC3339(); }
template <class T>
OrderedJson Encode(const std::vector<T>& list);
template <class V>
OrderedJson Encode(const std::map<int, V>& map);
template <Record T>
OrderedJson Encode(const T& record);

template <class T>
OrderedJson Encode(const std::vector<T>& list) {
  if (list.empty()) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const T& item : list) out.push_back(Encode(item));
  return out;
}

// Integer keys are written as their decimal text.
template <class V>
OrderedJson Encode(const std::map<int, V>& map) {
  if (map.empty()) return nullptr;
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, value] : map) out[std::to_string(key)] = Encode(value);
  return out;
}

template <Record T>
OrderedJson Encode(const T& record) {
  OrderedJson out = OrderedJson::object();
  Fields<T>::Visit(record, [&](const char* key, const auto& field) { out[key] = Encode(field); });
  return out;
}

// ---------------------------------------------------------------- decoder

// Collects the first mismatch; decoding goes on past it.
struct Mismatches {
  std::optional<std::string> first;
  void Add(const std::string& where, std::string_view want, const Json& found) {
    if (!first) first = fmt::format("{}: expected {}, found {}", where, want, found.type_name());
  }
  void AddText(const std::string& where, std::string_view what) {
    if (!first) first = fmt::format("{}: {}", where, what);
  }
};

void Decode(std::string& field, const Json& j, const std::string& where, Mismatches& bad) {
  if (j.is_null()) return;
  if (!j.is_string()) return bad.Add(where, "text", j);
  field = j.get_ref<const std::string&>();
}

void Decode(bool& field, const Json& j, const std::string& where, Mismatches& bad) {
  if (j.is_null()) return;
  if (!j.is_boolean()) return bad.Add(where, "true or false", j);
  field = j.get<bool>();
}

// Whole numbers only, and only those the field can hold.
template <class I>
  requires std::is_integral_v<I>
void Decode(I& field, const Json& j, const std::string& where, Mismatches& bad) {
  if (j.is_null()) return;
  if (j.is_number_unsigned()) {
    const auto value = j.get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<I>::max()))
      return bad.AddText(where, fmt::format("{} is out of range", value));
    field = static_cast<I>(value);
    return;
  }
  if (j.is_number_integer()) {
    const auto value = j.get<int64_t>();
    if (value < static_cast<int64_t>(std::numeric_limits<I>::min()))
      return bad.AddText(where, fmt::format("{} is out of range", value));
    field = static_cast<I>(value);
    return;
  }
  bad.Add(where, "a whole number", j);
}

void Decode(Time& field, const Json& j, const std::string& where, Mismatches& bad) {
  if (j.is_null()) return;
  if (!j.is_string()) return bad.Add(where, "an RFC 3339 time", j);
  auto time = Time::ParseRFC3339(j.get_ref<const std::string&>());
  if (!time) return bad.AddText(where, time.error().msg);
  field = *time;
}

template <class T>
void Decode(std::vector<T>& list, const Json& j, const std::string& where, Mismatches& bad);
template <class V>
void Decode(std::map<int, V>& map, const Json& j, const std::string& where, Mismatches& bad);
template <Record T>
void Decode(T& record, const Json& j, const std::string& where, Mismatches& bad);

template <class T>
void Decode(std::vector<T>& list, const Json& j, const std::string& where, Mismatches& bad) {
  if (j.is_null()) {
    list.clear();
    return;
  }
  if (!j.is_array()) return bad.Add(where, "a list", j);
  list.clear();
  for (size_t i = 0; i < j.size(); ++i) {
    T item{};
    Decode(item, j[i], fmt::format("{}[{}]", where, i), bad);
    list.push_back(std::move(item));
  }
}

template <class V>
void Decode(std::map<int, V>& map, const Json& j, const std::string& where, Mismatches& bad) {
  if (j.is_null()) {
    map.clear();
    return;
  }
  if (!j.is_object()) return bad.Add(where, "an object", j);
  map.clear();
  for (const auto& [text, value] : j.items()) {
    int key = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), key);
    if (ec != std::errc() || end != text.data() + text.size()) {
      bad.AddText(where, fmt::format("key \"{}\" is not a whole number", text));
      continue;
    }
    Decode(map[key], value, fmt::format("{}[{}]", where, text), bad);
  }
}

template <Record T>
void Decode(T& record, const Json& j, const std::string& where, Mismatches& bad) {
  if (j.is_null()) return;
  if (!j.is_object()) return bad.Add(where, "an object", j);
  Fields<T>::Visit(record, [&](const char* key, auto& field) {
    if (const auto found = j.find(key); found != j.end())
      Decode(field, *found, where.empty() ? key : where + "." + key, bad);
  });
}

}  // namespace

// ---------------------------------------------------------------- face

template <class T>
std::string ToJSON(const T& record, Indent indent) {
  const OrderedJson doc = Encode(record);
  const bool tabs = indent == Indent::Tab;
  return doc.dump(tabs ? 1 : 2, tabs ? '\t' : ' ', false, OrderedJson::error_handler_t::replace);
}

template <class T>
util::Status DecodeOver(T& record, std::string_view json) {
  Json doc;
  try {
    doc = Json::parse(json);
  } catch (const Json::exception& e) {
    return util::Fail(fmt::format("invalid JSON: {}", e.what()));
  }
  Mismatches bad;
  Decode(record, doc, "", bad);
  if (bad.first) return util::Fail(*bad.first);
  return {};
}

#define KV_EMODELS_JSON(T)                                   \
  template std::string ToJSON<T>(const T&, Indent);         \
  template util::Status DecodeOver<T>(T&, std::string_view);
KV_EMODELS_JSON(EdgeConfig)
KV_EMODELS_JSON(MonitorConfig)
KV_EMODELS_JSON(MonitorLog)
KV_EMODELS_JSON(Port)
KV_EMODELS_JSON(Forward)
KV_EMODELS_JSON(Node)
KV_EMODELS_JSON(Network)
#undef KV_EMODELS_JSON

}  // namespace kv::emodels
