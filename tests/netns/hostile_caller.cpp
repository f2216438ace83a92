// What a hostile local user or LAN host does to the agent's call servers,
// run inside a test node (often as nobody). TARGET is "agent" (the agent's
// Unix socket) or "tcp:ADDRESS:PORT".
//   hostile_caller frame TARGET SIZE
//       one request of SIZE payload bytes: a list of empty peer records;
//       prints "answered: <error text>" or "closed"
//   hostile_caller hold TARGET N SECONDS
//       opens N connections, then prints "open K of N" for those the server
//       still holds after a second, and keeps them for SECONDS
//   hostile_caller partial TARGET N SIZE SECONDS
//       N connections each announce a request of SIZE bytes and send all of
//       it but the last byte (at most 1 MiB of it); prints "closed K of N"
//       for those the server closed within SECONDS
//   hostile_caller trickle TARGET N SECONDS
//       N connections each send a request one byte a second; prints
//       "closed K of N" for those the server closed within SECONDS
//   hostile_caller http-trickle TARGET N SECONDS
//       the same with an HTTP request whose head never ends
//   hostile_caller http-head TARGET MIB
//       a GET /login whose header lines go on for MIB mebibytes, sent as
//       fast as the server takes them; prints the status line answered (or
//       "closed") and "after K KiB" sent
//   hostile_caller http-body TARGET ENCODING KIB
//       a POST /login with a body of KIB kibibytes and the Content-Encoding
//       (none for "-"), printed the same way
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "config/config.h"

namespace {

using Clock = std::chrono::steady_clock;

int Connect(const std::string& target) {
  if (target == "agent") {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& path = kv::config::AgentSocket();
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const auto colon = target.rfind(':');
  if (!target.starts_with("tcp:") || colon <= 4) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
  if (::inet_pton(AF_INET, target.substr(4, colon - 4).c_str(), &addr.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

std::string Prefix(std::size_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// A request whose one argument is a list of empty peer records, padded to
// exactly size bytes of payload: each record is one byte on the wire.
std::string PeerListRequest(std::size_t size) {
  const std::string head = std::string("\x92\x93\xab" "Daemon.Ping" "\x01\xa0\x81\xa1X\x92\xa8PeerList\xdd");
  const std::size_t count = size > head.size() + 4 ? size - head.size() - 4 : 0;
  return head + Prefix(count) + std::string(count, '\x80');
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// True when the server closed (or reset) the connection.
bool ClosedNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN);
}

int Closed(const std::vector<int>& fds) {
  int closed = 0;
  for (int fd : fds) closed += fd < 0 || ClosedNow(fd) ? 1 : 0;
  return closed;
}

// How long a send may block while the server reads no further.
void SetSendLimit(int fd, int seconds) {
  const timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int OneFrame(const std::string& target, std::size_t size) {
  const int fd = Connect(target);
  if (fd < 0) return std::perror("connect"), 1;
  // The server reads a whole request within its own limit of 5 s; a
  // shorter one here cut the request short whenever a busy machine kept
  // the server from reading for a moment, and the server then rightly
  // closed the unfinished request.
  SetSendLimit(fd, 10);
  const std::string payload = PeerListRequest(size);
  (void)SendAll(fd, Prefix(payload.size()) + payload);
  auto reply = kv::common::ReadFrame(fd, Clock::now() + std::chrono::seconds(20));
  if (!reply || !*reply) return std::printf("closed\n"), 0;
  auto message = kv::common::DecodePayload(**reply);
  std::printf("answered: %s\n", message ? message->header.error.c_str() : message.error().msg.c_str());
  return 0;
}

int Hold(const std::string& target, int n, int seconds) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) fds.push_back(Connect(target));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("open %d of %d\n", n - Closed(fds), n);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}

int Partial(const std::string& target, int n, std::size_t size, int seconds) {
  const std::size_t sent = std::min<std::size_t>(size - 1, std::size_t{1} << 20);
  const std::string bytes = Prefix(size) + std::string(sent, 'x');
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = Connect(target);
    if (fd >= 0) {
      SetSendLimit(fd, 2);
      (void)SendAll(fd, bytes);
    }
    fds.push_back(fd);
  }
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Closed(fds) < n && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::printf("closed %d of %d\n", Closed(fds), n);
  return 0;
}

int Trickle(const std::string& target, int n, int seconds, const std::string& bytes) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) fds.push_back(Connect(target));
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  for (std::size_t at = 0; Clock::now() < until && Closed(fds) < n; at = (at + 1) % bytes.size()) {
    for (int fd : fds)
      if (fd >= 0) (void)::send(fd, bytes.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::printf("closed %d of %d\n", Closed(fds), n);
  return 0;
}

// The first line of the server's answer, or "closed" when it closes first.
std::string StatusLine(int fd) {
  std::string line;
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until && line.find("\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 200};
    if (::poll(&p, 1, 200) != 1) continue;
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t end = line.find("\r\n");
  return end == std::string::npos ? "closed" : line.substr(0, end);
}

// Sends the head, then the rest in pieces until the server answers or
// closes, or total bytes are sent; prints what it answered and when.
int Flood(const std::string& target, const std::string& head, std::size_t total, char filler,
          const std::string& piece_prefix = "") {
  const int fd = Connect(target);
  if (fd < 0) return std::perror("connect"), 1;
  SetSendLimit(fd, 10);
  std::size_t sent = 0;
  if (SendAll(fd, head)) {
    sent = head.size();
    // 8 KiB at a time: one header line with a prefix, plain bytes without.
    const std::string piece = piece_prefix.empty()
                                  ? std::string(8192, filler)
                                  : piece_prefix + std::string(8192 - piece_prefix.size() - 2, filler) + "\r\n";
    while (sent < total) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) break;  // the server answered or closed
      if (!SendAll(fd, piece)) break;
      sent += piece.size();
    }
  }
  const std::string status = StatusLine(fd);
  std::printf("%s after %zu KiB\n", status.c_str(), sent / 1024);
  ::close(fd);
  return 0;
}

int HttpHead(const std::string& target, std::size_t mib) {
  return Flood(target, "GET /login HTTP/1.1\r\nHost: edge\r\n", mib << 20, 'a', "X-Filler: ");
}

int HttpBody(const std::string& target, const std::string& encoding, std::size_t kib) {
  std::string head = "POST /login HTTP/1.1\r\nHost: edge\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  if (encoding != "-") head += "Content-Encoding: " + encoding + "\r\n";
  head += "Content-Length: " + std::to_string(kib << 10) + "\r\n\r\n";
  return Flood(target, head, head.size() + (kib << 10), 'z');
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "frame") return OneFrame(args[1], std::stoul(args[2]));
  if (args.size() == 4 && args[0] == "hold") return Hold(args[1], std::stoi(args[2]), std::stoi(args[3]));
  if (args.size() == 5 && args[0] == "partial")
    return Partial(args[1], std::stoi(args[2]), std::stoul(args[3]), std::stoi(args[4]));
  if (args.size() == 4 && args[0] == "trickle") {
    const std::string payload = PeerListRequest(64);
    return Trickle(args[1], std::stoi(args[2]), std::stoi(args[3]), Prefix(payload.size()) + payload);
  }
  if (args.size() == 4 && args[0] == "http-trickle")
    return Trickle(args[1], std::stoi(args[2]), std::stoi(args[3]),
                   "GET /login HTTP/1.1\r\nHost: edge\r\nX-Slow: " + std::string(4096, 's'));
  if (args.size() == 3 && args[0] == "http-head") return HttpHead(args[1], std::stoul(args[2]));
  if (args.size() == 4 && args[0] == "http-body") return HttpBody(args[1], args[2], std::stoul(args[3]));
  std::fprintf(stderr, "usage: hostile_caller frame|hold|partial|trickle|http-trickle|http-head|http-body TARGET ...\n");
  return 2;
}
