// Sockets on 127.0.0.1 for tests and benchmarks that play both ends of a
// connection on this machine.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "util/util.h"

namespace kv::testing {

inline sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// The local port of a socket (0 when it has none).
inline int PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
  return ntohs(addr.sin_port);
}

// A socket of the type (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1:port;
// empty when the port is taken.
inline util::UniqueFd BoundLoopback(int type, int port = 0) {
  util::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  const sockaddr_in addr = Loopback(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return util::UniqueFd();
  return fd;
}

// A port nothing listens on: the kernel hands it out and it is given back.
inline int FreePort() { return PortOf(BoundLoopback(SOCK_STREAM).get()); }

}  // namespace kv::testing
