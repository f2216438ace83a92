// What the fuzz targets share: the entry point every engine calls, a check
// that stops the process naming the broken promise, a reader that lets the
// input choose its own shape, and the quiet start every target wants.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define KV_FUZZ_ASAN_HEAP 1
#endif
#endif

#include "logging/logging.h"
#include "util/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace kv::fuzz {

// A promise of the code under test did not hold: abort, so that both the
// engine and the replay report the input.
inline void Check(bool holds, std::string_view what, std::source_location where = std::source_location::current()) {
  if (holds) return;
  std::fprintf(stderr, "%s:%u: broken: %.*s\n", where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<int>(what.size()), what.data());
  std::abort();
}

// The same with the text of the error or value that shows why.
inline void Check(bool holds, std::string_view what, std::string_view detail,
                  std::source_location where = std::source_location::current()) {
  if (!holds)
    std::fprintf(stderr, "%s:%u: detail: %.*s\n", where.file_name(), static_cast<unsigned>(where.line()),
                 static_cast<int>(std::min<size_t>(detail.size(), 2000)), detail.data());
  Check(holds, what, where);
}

// Takes the input apart from the front: the leading bytes choose how the
// target runs, the rest is what the parser reads. Past the end every
// number is zero.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : bytes_(reinterpret_cast<const char*>(data), size) {}

  uint8_t Byte() {
    if (bytes_.empty()) return 0;
    const auto b = static_cast<uint8_t>(bytes_.front());
    bytes_.remove_prefix(1);
    return b;
  }
  // Little-endian, as the corpus generator writes it.
  uint16_t U16() {
    const uint16_t low = Byte();
    return static_cast<uint16_t>(low | Byte() << 8);
  }
  std::string_view Take(size_t n) {
    const std::string_view out = bytes_.substr(0, n);
    bytes_.remove_prefix(out.size());
    return out;
  }
  std::string_view Rest() const { return bytes_; }
  size_t Left() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

// A decoded instant that any later step may format or compare: nanoseconds
// inside the second and a zone offset inside a day.
inline bool SoundTime(const util::Time& t) {
  return t.nsec >= 0 && t.nsec < 1'000'000'000 && t.offset_sec >= -86400 && t.offset_sec <= 86400;
}

// Bytes the heap holds for the program right now, so a target can bound
// what a parser builds from its input. The sanitizer's allocator counts for
// itself; the C library's counts its main arena, where the target's thread
// allocates.
inline size_t LiveHeapBytes() {
#ifdef KV_FUZZ_ASAN_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Only failures of the process itself may be heard: parsers log what they
// refuse, and thousands of lines a second would drown the engine's own.
inline void QuietLogs() { logging::SetLevel(logging::Level::Fatal); }

}  // namespace kv::fuzz
