// Frames over a stream socket: whole writes, whole reads, optional deadline.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/detail.h"

namespace kv::common {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kEndOfStream = "unexpected end of stream";

// Waits until fd is ready for `events` or the deadline passes.
util::Status WaitReady(int fd, short events, const Deadline& deadline) {
  if (!deadline) return {};
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return util::Fail("i/o timeout");
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return util::Fail(util::ErrnoText(errno));
  }
}

// Appends exactly `want` bytes to out. Room for them is made up front up to
// a bound, beyond it as data arrives, so a large announced length costs
// memory only once its bytes come.
util::Status ReadExactly(int fd, std::size_t want, std::string& out, const Deadline& deadline) {
  constexpr std::size_t kUpFront = 1 << 20;
  constexpr std::size_t kChunk = 256 * 1024;
  const std::size_t end = out.size() + want;
  out.reserve(out.size() + std::min(want, kUpFront));
  while (out.size() < end) {
    if (auto ready = WaitReady(fd, POLLIN, deadline); !ready) return ready;
    const std::size_t at = out.size();
    const std::size_t room = std::max(std::min(end - at, kChunk), std::min(end, out.capacity()) - at);
    ssize_t n = 0;
    int err = 0;
    // Received straight into the string, without clearing the room first.
    out.resize_and_overwrite(at + room, [&](char* data, std::size_t) {
      n = ::recv(fd, data + at, room, 0);
      err = errno;
      return at + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n == 0) return util::Fail(std::string(kEndOfStream));
    if (n < 0 && err != EINTR) return util::Fail(util::ErrnoText(err));
  }
  return {};
}

}  // namespace

util::Status WriteFrame(int fd, std::string_view frame, Deadline deadline) {
  while (!frame.empty()) {
    if (auto ready = WaitReady(fd, POLLOUT, deadline); !ready)
      return util::Fail("common: write: " + ready.error().msg);
    const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      frame.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      return util::Fail("common: write: " + util::ErrnoText(errno));
    }
  }
  return {};
}

util::Result<bool> ReadFrame(int fd, std::string& payload, Deadline deadline) {
  char prefix_bytes[kFramePrefixSize];
  payload.clear();
  if (auto read = ReadExactly(fd, kFramePrefixSize, payload, deadline); !read) {
    // A peer that hangs up between frames has simply finished.
    if (payload.empty() && read.error().msg == kEndOfStream) return false;
    return util::Fail("common: read: " + read.error().msg);
  }
  std::memcpy(prefix_bytes, payload.data(), kFramePrefixSize);
  auto length = PayloadLength(std::string_view(prefix_bytes, kFramePrefixSize));
  if (!length) return std::unexpected(length.error());
  payload.clear();
  if (auto read = ReadExactly(fd, *length, payload, deadline); !read)
    return util::Fail("common: read: " + read.error().msg);
  return true;
}

util::Result<std::optional<std::string>> ReadFrame(int fd, Deadline deadline) {
  std::string payload;
  auto got = ReadFrame(fd, payload, deadline);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::nullopt;
  return payload;
}

}  // namespace kv::common
