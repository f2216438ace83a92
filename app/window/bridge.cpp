// The page side of the binding: calls posted as JSON, answers and events
// handed back as script calls on the page's bridge module.
#include <fmt/format.h>

#include "window/internal.h"

namespace kv::window::detail {
namespace {

std::string Dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

util::Result<PageCall> ParseCall(std::string_view text) {
  const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return util::Fail("a call must be a JSON object");
  PageCall call;
  const auto id = message.find("id");
  const auto method = message.find("method");
  if (id == message.end() || !id->is_number_integer()) return util::Fail("a call needs an integer id");
  if (method == message.end() || !method->is_string()) return util::Fail("a call needs a method name");
  call.id = id->get<int64_t>();
  call.method = method->get<std::string>();
  if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_array()) return util::Fail("a call's arguments must be a list");
    call.args = *args;
  }
  return call;
}

std::string ResolveScript(int64_t id, const util::Result<nlohmann::json>& outcome) {
  const bool ok = outcome.has_value();
  const nlohmann::json value = ok ? *outcome : nlohmann::json(outcome.error().msg);
  return fmt::format("window.__kalvestaBridge && window.__kalvestaBridge.resolve({}, {}, {});", id, ok ? "true" : "false",
                     Dump(value));
}

std::string EmitScript(const std::string& event, const nlohmann::json& args) {
  return fmt::format("window.__kalvestaBridge && window.__kalvestaBridge.emit({}, {});", Dump(nlohmann::json(event)),
                     Dump(args));
}

}  // namespace kv::window::detail
