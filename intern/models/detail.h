// Helpers shared by the module's sources; not part of its face.
#pragma once

#include <string_view>

namespace kv::models {

// True when arrays and objects nest deeper than any record does by far, so a
// hostile file cannot drive a recursive encoder off the stack.
// Initialises libsodium once; the process cannot go on without it.
void InitSodium();

bool JsonTooDeep(std::string_view text, int limit = 64);

}  // namespace kv::models
