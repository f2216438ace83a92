// Frames of the local channel, as the agent's call server reads them from
// any local user: the input as a whole frame (DecodeFrame, prefix
// included) and as the payload after a prefix (DecodePayload). What
// decodes stays in proportion to its size and survives a round trip.
#include <optional>
#include <string_view>

#include "common/common.h"
#include "fuzz/channel_check.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace kv;

void CheckDecoded(const util::Result<common::Message>& message, size_t heap_before, size_t payload_size) {
  if (!message) return;
  const size_t heap_after = fuzz::LiveHeapBytes();
  fuzz::CheckDecodedSize(heap_after > heap_before ? heap_after - heap_before : 0, payload_size);
  fuzz::CheckRoundTrip(*message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::PrepareChannel();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  size_t heap_before = fuzz::LiveHeapBytes();
  CheckDecoded(common::DecodeFrame(bytes), heap_before, size);

  heap_before = fuzz::LiveHeapBytes();
  std::optional<common::Header> header_seen;
  const auto message = common::DecodePayload(bytes, &header_seen);
  CheckDecoded(message, heap_before, size);
  return 0;
}
