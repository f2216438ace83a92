// The kernel's generic netlink answers to the WireGuard control client: the
// family lookup, the device dump (a peer may go on in the next message),
// the acknowledgement of a change, and the test for the answer's end.
//
// Input: datagrams, each a little-endian 16-bit length and its bytes (a
// length past the end takes what is left).
#include <cstdint>
#include <vector>

#include "fuzz/device_check.h"
#include "fuzz/fuzz_support.h"
#include "wireguard/control_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv;
  using wireguard::genl::Bytes;
  static const bool ready = (fuzz::QuietLogs(), true);
  (void)ready;
  fuzz::Input in(data, size);
  std::vector<Bytes> answer;
  while (in.Left() >= 2) {
    const auto piece = in.Take(in.U16());
    answer.emplace_back(piece.begin(), piece.end());
  }
  if (in.Left() > 0) answer.emplace_back(in.Rest().begin(), in.Rest().end());

  (void)wireguard::genl::DecodeGetFamily(answer);
  if (auto dev = wireguard::genl::DecodeGetDevice(answer)) fuzz::CheckDevice(*dev);
  (void)wireguard::genl::DecodeAck(answer);
  for (const Bytes& datagram : answer) (void)wireguard::genl::EndsAnswer(datagram, 1);
  return 0;
}
