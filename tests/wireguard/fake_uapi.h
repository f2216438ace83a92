// A fake UAPI socket for the control client's tests: it records each
// request and answers from a table.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::wireguard {

// A unix socket server answering each connection from a table of request ->
// answer; any "set=1" request is looked up as "set".
class FakeUapi {
 public:
  FakeUapi(const std::string& path, std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{.sun_family = AF_UNIX};
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) std::abort();
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~FakeUapi() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      ssize_t n;
      while (!request.ends_with("\n\n") && (n = ::read(conn, buf, sizeof buf)) > 0) request.append(buf, n);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      const auto it = answers_.find(request.starts_with("set=1") ? "set" : request);
      const std::string answer = it == answers_.end() ? "errno=-22\n\n" : it->second;
      (void)::write(conn, answer.data(), answer.size());
      ::close(conn);
    }
  }

  int fd_ = -1;
  std::map<std::string, std::string> answers_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

}  // namespace kv::wireguard
