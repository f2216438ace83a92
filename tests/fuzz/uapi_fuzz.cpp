// The user-space WireGuard device's text answers on its UAPI socket: the
// "get" answer read into a device, and the "set" answer's errno.
#include <string_view>

#include "fuzz/device_check.h"
#include "fuzz/fuzz_support.h"
#include "wireguard/control_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv;
  static const bool ready = (fuzz::QuietLogs(), true);
  (void)ready;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  if (auto dev = wireguard::uapi::DecodeGet(reply, "kwg0")) fuzz::CheckDevice(*dev);
  (void)wireguard::uapi::DecodeSet(reply);
  return 0;
}
