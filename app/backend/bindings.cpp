// The methods the pages call by name: JSON arguments in, JSON result out.
#include <map>
#include <utility>

#include <fmt/format.h>

#include "backend/app.h"

namespace kv::app {
namespace {

using nlohmann::json;
using Method = std::function<util::Result<json>(App&, const json&)>;

// A record the page sent as an object; member names match in any case, as
// the pages have always sent "username" for Username.
util::Result<const json*> Member(const json& object, std::string_view name) {
  if (!object.is_object()) return util::Fail("argument is not an object");
  for (const auto& [key, value] : object.items())
    if (util::ToLower(key) == util::ToLower(name)) return &value;
  return static_cast<const json*>(nullptr);
}

util::Result<std::string> TextMember(const json& object, std::string_view name) {
  auto member = Member(object, name);
  if (!member) return std::unexpected(member.error());
  if (*member == nullptr || (*member)->is_null()) return std::string();
  if (!(*member)->is_string()) return util::Fail(fmt::format("{} is not a text", name));
  return (*member)->get<std::string>();
}

// The argument at index with the JSON type the check accepts.
util::Result<const json*> Arg(const json& args, size_t index, bool (json::*is)() const, std::string_view what) {
  if (!args.is_array() || args.size() <= index) return util::Fail(fmt::format("argument {} is missing", index + 1));
  const json& value = args[index];
  if (!(value.*is)()) return util::Fail(fmt::format("argument {} is not {}", index + 1, what));
  return &value;
}

util::Result<std::string> TextArg(const json& args, size_t index) {
  auto value = Arg(args, index, &json::is_string, "a text");
  if (!value) return std::unexpected(value.error());
  return (*value)->get<std::string>();
}

// The page's form, the first argument: an object with two text members.
util::Result<std::pair<std::string, std::string>> FormOfTwo(const json& args, std::string_view first,
                                                            std::string_view second) {
  auto form = Arg(args, 0, &json::is_object, "an object");
  if (!form) return std::unexpected(form.error());
  auto a = TextMember(**form, first);
  if (!a) return std::unexpected(a.error());
  auto b = TextMember(**form, second);
  if (!b) return std::unexpected(b.error());
  return std::pair{*a, *b};
}

template <models::Record T>
json AsJson(const T& record) {
  return json::parse(models::ToJSON(record));
}

const std::map<std::string, Method, std::less<>>& Methods() {
  static const std::map<std::string, Method, std::less<>> methods = {
      {"GetAgentState", [](App& app, const json&) -> util::Result<json> { return AsJson(app.GetAgentState()); }},
      {"GetPeerLastContact",
       [](App& app, const json& args) -> util::Result<json> {
         auto key = TextArg(args, 0);
         if (!key) return std::unexpected(key.error());
         return app.GetPeerLastContact(*key).RFC3339();
       }},
      {"Config", [](App& app, const json&) -> util::Result<json> { return app.Config(); }},
      {"LogSource", [](App& app, const json&) -> util::Result<json> { return app.LogSource(); }},
      {"LoadLog", [](App& app, const json&) -> util::Result<json> { return app.LoadLog(); }},
      {"UpdateRelays",
       [](App& app, const json& args) -> util::Result<json> {
         auto form = FormOfTwo(args, "relayHost", "relayDestNames");
         if (!form) return std::unexpected(form.error());
         if (auto done = app.UpdateRelays({form->first, form->second}); !done) return std::unexpected(done.error());
         return json(nullptr);
       }},
      {"RelayHostEnable",
       [](App& app, const json& args) -> util::Result<json> {
         auto on = Arg(args, 0, &json::is_boolean, "a flag");
         auto host = TextArg(args, 1);
         if (!on) return std::unexpected(on.error());
         if (!host) return std::unexpected(host.error());
         app.RelayHostEnable((*on)->get<bool>(), *host);
         return json(nullptr);
       }},
      {"GoLogin",
       [](App& app, const json& args) -> util::Result<json> {
         auto form = FormOfTwo(args, "Username", "Password");
         if (!form) return std::unexpected(form.error());
         return app.GoLogin({form->first, form->second});
       }},
      {"GoAction",
       [](App& app, const json& args) -> util::Result<json> {
         auto action = TextArg(args, 0);
         if (!action) return std::unexpected(action.error());
         auto done = app.GoAction(*action);
         if (!done) return std::unexpected(done.error());
         return *done;
       }},
      {"GoLogout", [](App& app, const json&) -> util::Result<json> { return app.GoLogout(); }},
      {"GetVersionInfo",
       [](App& app, const json&) -> util::Result<json> {
         const VersionInfo info = app.GetVersionInfo();
         return json{{"Version", info.Version}, {"Build", info.Build}};
       }},
      {"IsAgentAlive", [](App& app, const json&) -> util::Result<json> { return app.IsAgentAlive(); }},
      {"PullAgentState",
       [](App& app, const json&) -> util::Result<json> {
         app.PullAgentState();
         return json(nullptr);
       }},
      {"Quit",
       [](App& app, const json&) -> util::Result<json> {
         app.Quit();
         return json(nullptr);
       }},
  };
  return methods;
}

}  // namespace

util::Result<json> CallMethod(App& app, std::string_view method, const json& args) {
  const auto& methods = Methods();
  const auto it = methods.find(method);
  if (it == methods.end()) return util::Fail(fmt::format("unknown method {}", method));
  try {
    return it->second(app, args);
  } catch (const std::exception& e) {
    // A JSON value the page shaped unexpectedly ends this call, not the program.
    return util::Fail(fmt::format("{}: {}", method, e.what()));
  }
}

}  // namespace kv::app
