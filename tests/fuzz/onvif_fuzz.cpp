// The reading of a WS-Discovery answer: any host on the LAN may send one.
//
// Input: [length of the probe's message id] [message id] [answer bytes].
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "onvif/onvif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv;
  static const bool ready = [] {
    fuzz::QuietLogs();
    return true;
  }();
  (void)ready;
  fuzz::Input input(data, size);
  const std::string_view message_id = input.Take(input.Byte());
  const std::string_view answer = input.Rest();
  const auto devices = onvif::ParseProbeMatches(answer, message_id);
  if (message_id.empty() || answer.size() > onvif::kMaxAnswerBytes)
    fuzz::Check(devices.empty(), "no probe or an oversized answer gives no device");
  for (const auto& device : devices) fuzz::Check(!device.ID.empty(), "every device has its endpoint address");
  return 0;
}
