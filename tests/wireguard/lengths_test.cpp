// Lengths and numbers from the device that do not fit: netlink messages
// whose own length reaches past their datagram (or wraps when aligned), and
// a keep-alive interval wider than the protocol's 16 bits.
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "wireguard/control_codec.h"
#include "wireguard/wireguard.h"

namespace kv::wireguard {
namespace {

using genl::Bytes;

constexpr uint32_t kSeq = 9;

// One message header with the given length field, a zeroed payload of
// payload_size bytes after it (enough for an error message's body).
Bytes Datagram(uint32_t nlmsg_len, uint16_t type, size_t payload_size = sizeof(nlmsgerr)) {
  const nlmsghdr header{nlmsg_len, type, 0, kSeq, 0};
  Bytes out(NLMSG_HDRLEN + payload_size);
  std::memcpy(out.data(), &header, sizeof header);
  return out;
}

TEST(NetlinkLengthsTest, MessagesLongerThanTheirDatagramAreRefused) {
  const uint32_t lengths[] = {0x80000000u, 0xfffffff0u, 0xfffffffdu, 0xfffffffeu, 0xffffffffu,
                              NLMSG_HDRLEN + sizeof(nlmsgerr) + 4, NLMSG_HDRLEN - 1, 0};
  const uint16_t types[] = {NLMSG_NOOP, NLMSG_DONE, NLMSG_ERROR, GENL_ID_CTRL};
  for (uint32_t length : lengths) {
    for (uint16_t type : types) {
      const std::string what = fmt::format("length {:#x}, type {}", length, type);
      const Bytes bad = Datagram(length, type);
      EXPECT_FALSE(genl::EndsAnswer(bad, kSeq)) << what;
      EXPECT_FALSE(genl::DecodeAck({bad}).has_value()) << what;
      EXPECT_FALSE(genl::DecodeGetDevice({bad}).has_value()) << what;
      EXPECT_FALSE(genl::DecodeGetFamily({bad}).has_value()) << what;
      // Also after a good message in the same datagram.
      Bytes after = Datagram(NLMSG_HDRLEN, NLMSG_NOOP, 0);
      after.insert(after.end(), bad.begin(), bad.end());
      EXPECT_FALSE(genl::EndsAnswer(after, kSeq)) << what;
      EXPECT_FALSE(genl::DecodeAck({after}).has_value()) << what;
    }
  }
  // The same messages with their true length are read.
  const Bytes ack = Datagram(NLMSG_HDRLEN + sizeof(nlmsgerr), NLMSG_ERROR);
  EXPECT_TRUE(genl::EndsAnswer(ack, kSeq));
  EXPECT_TRUE(genl::DecodeAck({ack}).has_value());
  EXPECT_TRUE(genl::EndsAnswer(Datagram(NLMSG_HDRLEN + sizeof(nlmsgerr), NLMSG_DONE), kSeq));
}

// An error message carries an errno negated; INT_MIN cannot be negated and
// a positive code is none, so both are refused, while a real one is told.
TEST(NetlinkLengthsTest, ErrorCodesOutsideTheErrnoRangeAreRefused) {
  const auto with_code = [](int32_t code) {
    Bytes out = Datagram(NLMSG_HDRLEN + sizeof(nlmsgerr), NLMSG_ERROR);
    std::memcpy(out.data() + NLMSG_HDRLEN, &code, sizeof code);
    return out;
  };
  for (int32_t code : {std::numeric_limits<int32_t>::min(), -4096, 1, std::numeric_limits<int32_t>::max()}) {
    auto got = genl::DecodeAck({with_code(code)});
    ASSERT_FALSE(got.has_value()) << code;
    EXPECT_EQ(got.error().msg, "netlink: error message with an invalid code") << code;
  }
  auto busy = genl::DecodeAck({with_code(-EBUSY)});
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().msg, "device or resource busy");
}

TEST(UapiKeepaliveTest, IntervalsBeyondSixteenBitsAreRefused) {
  const std::string peer = "public_key=9e6f115d1aad48eb6651d706802aa9d3fdc4c295ed690d22da33aea49f180637\n";
  for (const char* bad : {"9999999999", "9223372036854775807", "65536", "-1"}) {
    auto dev = uapi::DecodeGet(fmt::format("{}persistent_keepalive_interval={}\nerrno=0\n\n", peer, bad), "wg0");
    ASSERT_FALSE(dev.has_value()) << bad;
    EXPECT_NE(dev.error().msg.find("persistent_keepalive_interval"), std::string::npos) << dev.error().msg;
  }
  auto dev = uapi::DecodeGet(peer + "persistent_keepalive_interval=65535\nerrno=0\n\n", "wg0");
  ASSERT_TRUE(dev.has_value()) << dev.error().msg;
  EXPECT_EQ(dev->peers.at(0).PersistentKeepaliveInterval, 65535 * int64_t{1'000'000'000});
}

}  // namespace
}  // namespace kv::wireguard
