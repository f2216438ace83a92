// The central server's answer to a login, taken as the agent takes it: the
// JSON object becomes the reply map of the "Daemon.LoginCentral" call, and
// that reply travels to the caller over the local channel. So whatever the
// server sends either is refused or makes a reply that encodes and decodes
// as itself.
#include <string_view>

#include "common/common.h"
#include "daemon/daemon.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv;
  static const bool ready = [] {
    fuzz::QuietLogs();
    common::RegisterTypes();
    return true;
  }();
  (void)ready;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto answer = daemon::JSONObjectToValueMap(body);
  if (!answer) return 0;
  const common::Message reply{{"Daemon.LoginCentral", 9, ""}, std::move(*answer)};
  auto frame = common::EncodeFrame(reply);
  fuzz::Check(frame.has_value(), "the reply map encodes", frame ? "" : frame.error().msg);
  auto decoded = common::DecodeFrame(*frame);
  fuzz::Check(decoded.has_value(), "the reply frame decodes", decoded ? "" : decoded.error().msg);
  fuzz::Check(decoded->body == reply.body, "the reply arrives as it was sent");
  return 0;
}
