// Frames over a real socket pair: whole frames in, clean ends told from cut
// ones, lengths checked before any payload is awaited.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "common/common.h"

namespace kv::common {
namespace {

class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int writer() const { return fds_[0]; }
  int reader() const { return fds_[1]; }
  void Send(std::string_view bytes) { ASSERT_TRUE(WriteFrame(writer(), bytes)); }
  void HangUp() { ::shutdown(writer(), SHUT_WR); }

 private:
  int fds_[2] = {-1, -1};
};

TEST(ReadFrame, TellsACleanEndFromACutFrame) {
  const std::string frame = *EncodeFrame({{"App.ConfigChanged", 9, ""}, {{"x", std::string(100, 'x')}}});
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: the stream ended cleanly after whole frames
  };
  const Case cases[] = {
      {"nothing sent", "", nullptr},
      {"one whole frame", frame, nullptr},
      {"part of a prefix", frame.substr(0, 2), "common: read: unexpected end of stream"},
      {"part of a payload", frame.substr(0, frame.size() - 1), "common: read: unexpected end of stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_TRUE(WriteFrame(fds[0], c.bytes));
    ::close(fds[0]);

    auto first = ReadFrame(fds[1]);
    if (c.bytes == frame) {
      ASSERT_TRUE(first && *first);
      EXPECT_EQ(DecodePayload(**first)->header.seq, 9u);
      first = ReadFrame(fds[1]);
    }
    if (c.error == nullptr) {
      ASSERT_TRUE(first) << first.error().msg;
      EXPECT_FALSE(*first);
    } else {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().msg, c.error);
    }
    ::close(fds[1]);
  }
}

TEST_F(SocketPair, OversizedLengthIsRefusedWithoutWaitingForThePayload) {
  Send("\xff\xff\xff\xff");  // the writer stays open: a wait would never end
  auto got = ReadFrame(reader());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().msg.find("above the limit"), std::string::npos) << got.error().msg;
}

TEST_F(SocketPair, LargeFrameArrivesWhole) {
  const Message sent{{"Daemon.GetConfig", 1, ""}, {{"config", std::string(8 << 20, 'c')}, {"n", int64_t{1}}}};
  const std::string frame = *EncodeFrame(sent);
  // Far beyond the socket buffer: the writer must go on as the reader drains.
  std::jthread send([&] { Send(frame); });
  auto got = ReadFrame(reader());
  ASSERT_TRUE(got && *got);
  auto message = DecodePayload(**got);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->body, sent.body);
}

TEST_F(SocketPair, PassedDeadlineIsATimeout) {
  Send(*EncodeFrame({{"a.b", 1, ""}, {}}));
  auto got = ReadFrame(reader(), std::chrono::steady_clock::now() - std::chrono::seconds(1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().msg, "common: read: i/o timeout");
  // Without a deadline the same frame is there to read.
  EXPECT_TRUE(ReadFrame(reader()));
}

}  // namespace
}  // namespace kv::common
