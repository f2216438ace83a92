// A loopback web server for the HTTP client's and the probes' tests: each
// connection gets the script's one answer. Test support, not product code.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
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
// the script's answer (byte by byte with a pause when `drip` is set, or in
// two pieces cut at `cut` with a pause between them), then closes, or holds
// the connection open until the server ends.
class ScriptedHttp {
 public:
  struct Script {
    std::string answer;
    bool hold_open = false;
    std::chrono::milliseconds drip{0};
    // 0: the answer in one piece. Else its first `cut` bytes, a pause long
    // enough for the client to read them alone, then the rest.
    std::size_t cut = 0;
  };

  // Listens on address:port (0: a free port); port() is 0 when it cannot.
  explicit ScriptedHttp(Script script, const std::string& address = "127.0.0.1", int port = 0)
      : script_(std::move(script)), fd_(ListenOn(address, port)), address_(address) {
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~ScriptedHttp() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int port() const { return fd_ < 0 ? 0 : PortOf(fd_); }
  std::string Url(const std::string& path = "/") const { return fmt::format("http://{}:{}{}", address_, port(), path); }
  // The script for the connections accepted from now on.
  void Rescript(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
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
      Script script;
      {
        std::string request = ReadRequest(conn);
        std::lock_guard lock(mu_);
        request_ = std::move(request);
        script = script_;
      }
      if (script.cut > 0 && script.cut < script.answer.size()) {
        const int on = 1;  // each piece leaves at once, as its own segment
        ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        (void)::send(conn, script.answer.data(), script.cut, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        (void)::send(conn, script.answer.data() + script.cut, script.answer.size() - script.cut, MSG_NOSIGNAL);
      } else if (script.drip.count() == 0) {
        (void)::send(conn, script.answer.data(), script.answer.size(), MSG_NOSIGNAL);
      } else {
        for (size_t i = 0; !stop.stop_requested() && ::send(conn, &script.answer[i % script.answer.size()], 1,
                                                           MSG_NOSIGNAL) == 1;
             ++i)
          std::this_thread::sleep_for(script.drip);
      }
      if (script.hold_open) held.push_back(conn);
      else ::close(conn);
    }
    for (int c : held) ::close(c);
  }

  Script script_;
  int fd_;
  std::string address_;
  std::mutex mu_;
  std::string request_;
  std::jthread thread_;
};

}  // namespace kv::testing
