// One typed value of the local channel ([type, payload]), as an argument
// or a reply carries it, decoded inside a request frame of its own. What
// decodes is checked as the frame target checks it, then shown the ways the
// programs show what they receive: JSON for records, the screens' time texts.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "fuzz/channel_check.h"
#include "fuzz/fuzz_support.h"
#include "models/models.h"

namespace {

using namespace kv;

// [["Fuzz.Value", 1, ""], {"v": ...}]: the input is the value.
constexpr std::string_view kFrameHead = "\x92\x93\xaa" "Fuzz.Value" "\x01\xa0\x81\xa1v";

// Every text a received value may be turned into.
struct Show {
  util::Time now = util::Time::FromUnix(1723537145, 0, 7200);

  void operator()(const util::Time& t) const {
    (void)t.RFC3339();
    (void)util::FormatDate(t);
    (void)util::Timeago(t, now);
    (void)util::TimeBrief(t, now);
  }
  template <models::Record T>
  void operator()(const T& record) const {
    (void)models::ToJSON(record);
  }
  template <class T>
  void operator()(const std::vector<T>& list) const {
    for (const T& item : list) (*this)(item);
  }
  template <class T>
  void operator()(const std::map<std::string, T>& map) const {
    for (const auto& [key, item] : map) (*this)(item);
  }
  template <class T>
  void operator()(const T&) const {}  // texts, flags and numbers are shown as they are
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::PrepareChannel();
  std::string payload(kFrameHead);
  payload.append(reinterpret_cast<const char*>(data), size);

  const size_t heap_before = fuzz::LiveHeapBytes();
  const auto message = common::DecodePayload(payload);
  if (!message) return 0;
  const size_t heap_after = fuzz::LiveHeapBytes();
  fuzz::CheckDecodedSize(heap_after > heap_before ? heap_after - heap_before : 0, payload.size());
  fuzz::CheckRoundTrip(*message);
  for (const auto& [key, value] : message->body) std::visit(Show{}, value);
  return 0;
}
