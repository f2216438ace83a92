// A Unix socket that never answers, as a local user may leave one at a path
// another program talks to:   silent_listener PATH [accept|hold|tell]
// "accept" (the default) takes every connection and keeps it without a
// word; "hold" never accepts, so that once its backlog of one is full a
// connect waits; "tell" is "accept" that prints "connection" for each.
// Prints "listening" once bound; runs until killed.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: silent_listener PATH [accept|hold|tell]\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string mode = argc < 3 ? "accept" : argv[2];
  const bool accepts = mode != "hold";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return 2;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, accepts ? 64 : 0) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  std::vector<int> held;  // kept open, never read, never written
  while (true) {
    if (!accepts) {
      ::pause();
      continue;
    }
    const int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) continue;
    held.push_back(conn);
    if (mode == "tell") {
      std::printf("connection\n");
      std::fflush(stdout);
    }
  }
}
