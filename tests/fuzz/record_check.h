// The promise behind every save of a record: what is written reloads as
// itself, whatever the record came from.
#pragma once

#include <string>

#include "fuzz/fuzz_support.h"
#include "models/models.h"

namespace kv::fuzz {

template <models::Record T>
void CheckReloads(const T& record) {
  const std::string saved = models::ToJSON(record, models::Indent::TwoBlanks);
  T reloaded{};
  const util::Status status = models::DecodeOver(reloaded, saved);
  Check(status.has_value(), "a saved record reloads", status ? saved : status.error().msg + "\n" + saved);
  Check(reloaded == record, "a saved record reloads as itself", saved);
}

}  // namespace kv::fuzz
