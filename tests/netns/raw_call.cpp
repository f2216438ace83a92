// One call to the agent's socket, its reply's payload written to standard
// output as it came, so a test sees every byte that a caller receives:
//   raw_call METHOD
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/common.h"
#include "config/config.h"

namespace {

int ConnectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: raw_call METHOD\n");
    return 2;
  }
  kv::common::RegisterTypes();
  const int fd = ConnectTo(kv::config::AgentSocket());
  if (fd < 0) {
    std::perror(kv::config::AgentSocket().c_str());
    return 1;
  }
  auto frame = kv::common::EncodeFrame({{argv[1], 1, ""}, {}});
  if (!frame || !kv::common::WriteFrame(fd, *frame)) return 1;
  auto payload = kv::common::ReadFrame(fd);
  if (!payload || !*payload) {
    std::fprintf(stderr, "no reply: %s\n", payload ? "closed" : payload.error().msg.c_str());
    return 1;
  }
  return std::fwrite((*payload)->data(), 1, (*payload)->size(), stdout) == (*payload)->size() ? 0 : 1;
}
