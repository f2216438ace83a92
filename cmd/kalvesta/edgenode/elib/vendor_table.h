// The vendor registry as compiled into the program: generated at build time
// from the IEEE MA-L registry (tools/vendor_table_gen.cpp), so no copy of
// the data sits in the source tree and lookups need no start-up work.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::elib::detail {

// One assignment: its 24-bit prefix and where its organisation name starts
// in kVendorNames. Names shared by many prefixes are stored once.
struct VendorEntry {
  uint32_t oui;
  uint32_t name_offset;
};

// Sorted by oui, each prefix once, for binary search.
extern const VendorEntry kVendorEntries[];
extern const std::size_t kVendorEntryCount;
// The names, each ended by a NUL.
extern const char kVendorNames[];

}  // namespace kv::elib::detail
