// Helpers shared by the module's sources; not part of its face.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "emodels/emodels.h"

namespace kv::emodels::detail {

// Before a file is replaced: when what it holds now is not empty and does not
// decode, it is kept aside as PATH.broken-<time>. An error means no copy
// could be kept, and the file must not be replaced.
util::Status KeepIfBroken(const std::string& path, const std::function<bool(std::string_view)>& decodes);

// Writes the record atomically over path, keeping an undecodable file aside.
template <class T>
util::Status WriteRecordFile(const std::string& path, const T& record, Indent indent, unsigned mode) {
  auto decodes = [](std::string_view bytes) {
    T probe{};
    return DecodeOver(probe, bytes).has_value();
  };
  if (auto kept = KeepIfBroken(path, decodes); !kept) return kept;
  return util::WriteFileAtomic(path, ToJSON(record, indent), mode);
}

}  // namespace kv::emodels::detail
