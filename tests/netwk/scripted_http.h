// A loopback web server for the HTTP client's and the probes' tests: each
// connection gets the script's one answer. Test support, not product code.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "netwk/identity_support.h"

namespace kv::testing {

// Per connection: reads the request (head and a Content-Length body), sends
// the script's answer (byte by byte with a pause when `drip` is set), then
// closes, or holds the connection open until the server ends.
class ScriptedHttp {
 public:
  struct Script {
    std::string answer;
    bool hold_open = false;
    std::chrono::milliseconds drip{0};
  };

  explicit ScriptedHttp(Script script) : script_(std::move(script)), fd_(ListenOn("127.0.0.1")) {
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~ScriptedHttp() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int port() const { return PortOf(fd_); }
  std::string Url(const std::string& path = "/") const { return fmt::format("http://127.0.0.1:{}{}", port(), path); }
  std::string LastRequest() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  static std::string ReadRequest(int conn) {
    std::string request;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t want = 0;
    while (head_end == std::string::npos || request.size() < want) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
        const size_t length_at = request.find("Content-Length: ");
        want = head_end + 4 + (length_at < head_end ? std::stoul(request.substr(length_at + 16)) : 0);
      }
    }
    return request;
  }

  void Serve(std::stop_token stop) {
    std::vector<int> held;
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      {
        std::string request = ReadRequest(conn);
        std::lock_guard lock(mu_);
        request_ = std::move(request);
      }
      if (script_.drip.count() == 0) {
        (void)::send(conn, script_.answer.data(), script_.answer.size(), MSG_NOSIGNAL);
      } else {
        for (size_t i = 0; !stop.stop_requested() && ::send(conn, &script_.answer[i % script_.answer.size()], 1,
                                                           MSG_NOSIGNAL) == 1;
             ++i)
          std::this_thread::sleep_for(script_.drip);
      }
      if (script_.hold_open) held.push_back(conn);
      else ::close(conn);
    }
    for (int c : held) ::close(c);
  }

  Script script_;
  int fd_;
  std::mutex mu_;
  std::string request_;
  std::jthread thread_;
};

}  // namespace kv::testing
