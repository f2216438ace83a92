// Identity servers of the module and plain TCP helpers on loopback addresses,
// for the probe tests. Every 127.0.0.x address reaches the loopback device.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netwk/netwk.h"

namespace kv::testing {

// A TCP socket bound to address:port (0: a free port) and listening.
inline int ListenOn(const std::string& address, int port = 0) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A loopback port that refuses connections: bound, then closed.
inline int RefusingPort() {
  const int fd = ListenOn("127.0.0.1");
  const int port = PortOf(fd);
  ::close(fd);
  return port;
}

// Connects to address:port and returns the socket, -1 on failure.
inline int ConnectTo(const std::string& address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects from source (an address of this namespace) to address:port and
// returns the socket, -1 on failure.
inline int ConnectFrom(const std::string& source, const std::string& address, int port) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How many of the sockets the server has closed (EOF or reset), waiting at
// most `wait` for at least `want` of them.
inline std::size_t CountClosedByServer(const std::vector<int>& fds, std::size_t want, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::vector<bool> closed(fds.size(), false);
  std::size_t count = 0;
  while (true) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (closed[i]) continue;
      pollfd p{fds[i], POLLIN, 0};
      char byte;
      if (::poll(&p, 1, 0) == 1 && ::recv(fds[i], &byte, 1, MSG_DONTWAIT) <= 0) {
        closed[i] = true;
        ++count;
      }
    }
    if (count >= want || std::chrono::steady_clock::now() >= until) return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Everything the server sends until it closes, or until `wait` passes.
inline std::string ReadAll(int fd, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  std::string out;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends the request bytes and returns the whole answer.
inline std::string Exchange(const std::string& address, int port, const std::string& request) {
  const int fd = ConnectTo(address, port);
  if (fd < 0) return "";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer = ReadAll(fd);
  ::close(fd);
  return answer;
}

// One of the module's identity servers, served by a task of its own until
// the scope ends. port() is 0 when it could not listen.
class IdentityServer {
 public:
  using Serve = void (*)(const netwk::IdentityServerOptions&);

  IdentityServer(Serve serve, netwk::IdentityServerOptions options) {
    auto bound = std::make_shared<std::promise<int>>();
    auto port = bound->get_future();
    options.on_listening = [bound](int p) { bound->set_value(p); };
    thread_ = std::jthread([serve, options = std::move(options)](std::stop_token stop) mutable {
      options.stop = stop;
      serve(options);
    });
    if (port.wait_for(std::chrono::seconds(5)) == std::future_status::ready) port_ = port.get();
  }

  int port() const { return port_; }

 private:
  std::jthread thread_;
  int port_ = 0;
};

inline netwk::IdentityServerOptions On(const std::string& address, int port = 0) {
  netwk::IdentityServerOptions options;
  options.address = address;
  options.port = port;
  return options;
}

inline IdentityServer HostIDOn(const std::string& address, int port, std::string guid) {
  auto options = On(address, port);
  options.guid = [guid] { return guid; };
  return IdentityServer(static_cast<IdentityServer::Serve>(netwk::HostIDServer), std::move(options));
}

inline IdentityServer NodeIDOn(const std::string& address, int port, std::string macs) {
  auto options = On(address, port);
  options.macs = [macs]() -> util::Result<std::string> { return macs; };
  return IdentityServer(static_cast<IdentityServer::Serve>(netwk::NodeIDServer), std::move(options));
}

}  // namespace kv::testing
