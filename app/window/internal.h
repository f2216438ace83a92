// Pieces of the window module shared between its files.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/util.h"

namespace kv::window::detail {

inline constexpr const char* kScheme = "kalvesta";
// The script message handler the pages post their calls to.
inline constexpr const char* kMessageHandler = "kalvesta";

// Serves kalvesta://app/<path> from the resource folder root; "/" is
// index.html. The scheme is secure and CORS-enabled so module scripts and
// fonts load from it.
void RegisterScheme(WebKitWebContext* context, const std::string& root);

// The content type of a served file, by its extension.
std::string_view ContentType(std::string_view path);

// One call a page posted: {"id": n, "method": "...", "args": [...]}.
struct PageCall {
  int64_t id = 0;
  std::string method;
  nlohmann::json args = nlohmann::json::array();
};
util::Result<PageCall> ParseCall(std::string_view text);

// The scripts that hand a call's outcome and an event to the page's bridge
// module (window.__kalvestaBridge). Texts that are not UTF-8 are repaired,
// never a reason to drop the answer.
std::string ResolveScript(int64_t id, const util::Result<nlohmann::json>& outcome);
std::string EmitScript(const std::string& event, const nlohmann::json& args);

}  // namespace kv::window::detail
