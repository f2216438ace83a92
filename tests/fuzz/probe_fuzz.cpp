// The identity probes' reading of what a LAN host sends back: the host
// identity answer (HTTP) and the node identity reply (one call frame).
// The prober calls the reader after every read and stops at the first
// answer, so the reader must decide only what more bytes cannot change,
// and must always decide once the stream is closed.
//
// Input: [kind] [bytes received]; kind 0 (even) for the host answer, 1 for
// the node reply.
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "netwk/prober.h"

namespace {

using namespace kv;
using netwk::prober::Answer;

constexpr size_t kEveryPrefixUpTo = 64;
constexpr size_t kSampledPrefixes = 16;
const std::string kUrl = "http://192.0.2.1:51820";

std::string Describe(const std::optional<Answer>& a) {
  if (!a) return "(undecided)";
  return *a ? "answer " + **a : "error " + a->error().msg;
}

bool Same(const Answer& a, const Answer& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().msg == b.error().msg;
}

template <class Read>
void CheckReader(std::string_view received, Read read) {
  const std::optional<Answer> at_close = read(received, true);
  fuzz::Check(at_close.has_value(), "a closed stream always gets an answer");
  const std::optional<Answer> open = read(received, false);
  if (open)
    fuzz::Check(Same(*open, *at_close), "the close changes no decided answer",
                Describe(open) + " / " + Describe(at_close));

  const size_t step = received.size() <= kEveryPrefixUpTo ? 1 : received.size() / kSampledPrefixes;
  for (size_t n = 0; n < received.size(); n += step) {
    const std::optional<Answer> early = read(received.substr(0, n), false);
    if (!early) continue;
    fuzz::Check(Same(*early, *at_close), "more bytes change no decided answer",
                "after " + std::to_string(n) + " bytes: " + Describe(early) + "; at the end: " + Describe(at_close));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (fuzz::QuietLogs(), true);
  (void)ready;
  fuzz::Input in(data, size);
  const bool node = in.Byte() % 2 == 1;
  const std::string_view received = in.Rest();
  if (node) {
    CheckReader(received, [](std::string_view r, bool closed) { return netwk::prober::ReadNodeIDAnswer(r, closed); });
  } else {
    CheckReader(received, [](std::string_view r, bool closed) {
      return netwk::prober::ReadHostIDAnswer(r, closed, kUrl);
    });
  }
  return 0;
}
