// A call server on a socket in a temporary folder, served by a task of its
// own for the test's scope, and raw connections to talk to it frame by frame.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/common.h"
#include "rpcserver/rpcserver.h"
#include "support/temp_dir.h"

namespace kv::testing {

class TestServer {
 public:
  explicit TestServer(rpcserver::ServerOptions options = {})
      : server_(std::make_unique<rpcserver::Server>(std::move(options))) {}
  ~TestServer() { Stop(); }

  rpcserver::Server& server() { return *server_; }
  const std::string& path() const { return path_; }

  void Register(const std::string& method, rpcserver::Handler handler) {
    auto registered = server_->Register(method, std::move(handler));
    ASSERT_TRUE(registered) << registered.error().msg;
  }

  // Listening once this returns; the accept loop runs on its own task.
  ::testing::AssertionResult Start(const std::string& path) {
    path_ = path;
    auto opened = server_->Open(path);
    if (!opened) return ::testing::AssertionFailure() << opened.error().msg;
    loop_ = std::jthread([this] { server_->Run(); });
    return ::testing::AssertionSuccess();
  }

  // Stops accepting and waits for the accept loop to end.
  void Stop() {
    server_->Stop();
    loop_ = std::jthread();
  }

 private:
  std::unique_ptr<rpcserver::Server> server_;
  std::string path_;
  std::jthread loop_;
};

// A TCP listener on a free loopback port, its address in addr; -1 on failure.
inline int LoopbackListener(sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr = sockaddr_in{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A connected Unix stream socket, or -1 with errno set.
inline int ConnectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// A socket file that nobody listens on: what a killed server leaves behind.
inline void MakeStaleSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

inline void SendRequest(int fd, const std::string& method, uint64_t seq, common::ValueMap args = {}) {
  auto frame = common::EncodeFrame({{method, seq, ""}, std::move(args)});
  ASSERT_TRUE(frame) << frame.error().msg;
  auto sent = common::WriteFrame(fd, *frame);
  ASSERT_TRUE(sent) << sent.error().msg;
}

// The next reply on the connection; fails the test on a closed or bad stream.
inline common::Message ReadReply(int fd) {
  auto payload = common::ReadFrame(fd);
  EXPECT_TRUE(payload && *payload) << (payload ? "closed" : payload.error().msg);
  if (!payload || !*payload) return {};
  auto reply = common::DecodePayload(**payload);
  EXPECT_TRUE(reply) << reply.error().msg;
  return reply ? *reply : common::Message{};
}

// True when the server closed the connection (after what it may still send).
inline bool ClosedByServer(int fd) {
  char buf[256];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

}  // namespace kv::testing
