// The two identity servers every node runs for its LAN, fed whatever a
// neighbour may send: both run in this process on loopback (free ports),
// and each input is one connection that sends the bytes, ends its half of
// the stream and reads until the server closes.
//
// Input: [server] [request bytes]; server 0 (even) is the host identity
// server (HTTP), 1 the node identity server ("IdServer.Identify" calls).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "common/common.h"
#include "fuzz/fuzz_support.h"
#include "netwk/netwk.h"
#include "netwk/prober.h"

namespace {

using namespace kv;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kGUID = "7f1e2d3c-fuzz-guid";
constexpr std::string_view kMACs = "02:00:00:00:00:01,02:00:00:00:00:02";
// The host server's head bound: a head that ends within it is answered.
constexpr size_t kHostHeadBound = 16 * 1024;
// Each server ends an exchange within two seconds; more is a hang.
constexpr auto kExchangeLimit = std::chrono::seconds(4);

// Both servers, started once and left running for the life of the process.
struct Servers {
  std::jthread host_thread, node_thread;
  int host_port = 0, node_port = 0;
};

int Start(std::jthread& thread, void (*serve)(const netwk::IdentityServerOptions&)) {
  std::promise<int> bound;
  auto port = bound.get_future();
  netwk::IdentityServerOptions options;
  options.address = "127.0.0.1";
  options.guid = [] { return std::string(kGUID); };
  options.macs = []() -> util::Result<std::string> { return std::string(kMACs); };
  options.on_listening = [&bound](int p) { bound.set_value(p); };
  thread = std::jthread([serve, options](std::stop_token stop) mutable {
    options.stop = stop;
    serve(options);
  });
  return port.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? port.get() : 0;
}

const Servers& Running() {
  static Servers* servers = [] {
    auto* s = new Servers;  // never ended: the process ends with them
    s->host_port = Start(s->host_thread, netwk::HostIDServer);
    s->node_port = Start(s->node_thread, netwk::NodeIDServer);
    fuzz::Check(s->host_port > 0 && s->node_port > 0, "both identity servers listen on loopback");
    return s;
  }();
  return *servers;
}

// Each connection comes from another loopback address, so the servers'
// limits per neighbour never refuse the target's own quick succession.
int ConnectFromNextAddress(int port) {
  static unsigned next = 0;
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000000u | (2 + next++ % 250) << 8 | 1);  // 127.0.x.1
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the request, ends the sending half and returns all the server
// said; nothing when the exchange could not be held.
std::optional<std::string> Exchange(int port, std::string_view request) {
  util::UniqueFd fd(ConnectFromNextAddress(port));
  if (fd.get() < 0) return std::nullopt;
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return std::nullopt;  // the server may close on what it has seen so far
  ::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  const auto until = Clock::now() + kExchangeLimit;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    fuzz::Check(left > 0, "the server ends every exchange in time");
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return answer;  // closed (a reset counts as closed)
    answer.append(buf, static_cast<size_t>(n));
  }
}

void CheckHost(std::string_view request) {
  const auto answer = Exchange(Running().host_port, request);
  if (!answer) return;
  const std::string_view head = request.substr(0, kHostHeadBound);
  const bool head_ends = head.find("\r\n\r\n") != std::string_view::npos || head.find("\n\n") != std::string_view::npos;
  if (head_ends) fuzz::Check(!answer->empty(), "a request head within the bound is answered");
  if (answer->empty()) return;
  if (request.starts_with("HEAD ")) {
    fuzz::Check(answer->starts_with("HTTP/1.1 200 ") && answer->ends_with("\r\n\r\n"), "HEAD gets a head alone",
                *answer);
    return;
  }
  // The probes of other nodes read it as the greeting.
  const auto read = netwk::prober::ReadHostIDAnswer(*answer, true, "http://127.0.0.1");
  fuzz::Check(read && *read && **read == netwk::HostIDReply(std::string(kGUID)), "the answer is the greeting",
              *answer);
}

// The first call of the request, when its first frame is a sound identity call.
std::optional<common::Header> IdentifyCall(std::string_view request) {
  if (request.size() < common::kFramePrefixSize) return std::nullopt;
  const auto length = common::PayloadLength(request.substr(0, common::kFramePrefixSize));
  if (!length || request.size() - common::kFramePrefixSize < *length) return std::nullopt;
  auto call = common::DecodeFrame(request.substr(0, common::kFramePrefixSize + *length));
  if (!call || call->header.method != netwk::prober::kIdentifyMethod || !call->header.error.empty()) return std::nullopt;
  if (const auto arg = call->body.find("Arg"); arg != call->body.end() && !std::holds_alternative<std::string>(arg->second))
    return std::nullopt;
  return call->header;
}

void CheckNode(std::string_view request) {
  const auto answer = Exchange(Running().node_port, request);
  if (!answer) return;
  // Whatever comes back is whole frames of replies.
  std::vector<common::Message> replies;
  std::string_view rest = *answer;
  while (!rest.empty()) {
    fuzz::Check(rest.size() >= common::kFramePrefixSize, "the answer holds whole frames");
    const auto length = common::PayloadLength(rest.substr(0, common::kFramePrefixSize));
    fuzz::Check(length && rest.size() - common::kFramePrefixSize >= *length, "the answer holds whole frames");
    auto reply = common::DecodeFrame(rest.substr(0, common::kFramePrefixSize + *length));
    fuzz::Check(reply.has_value(), "each reply frame decodes", reply ? "" : reply.error().msg);
    replies.push_back(std::move(*reply));
    rest.remove_prefix(common::kFramePrefixSize + *length);
  }
  const auto call = IdentifyCall(request);
  if (!call) return;
  fuzz::Check(!replies.empty(), "a sound identity call is answered");
  const common::Message& reply = replies.front();
  fuzz::Check(reply.header.seq == call->seq && reply.header.error.empty(), "the call's own reply succeeds",
              reply.header.error);
  const std::string* macs = common::Find<std::string>(reply.body, "MACs");
  fuzz::Check(macs != nullptr && *macs == kMACs, "the reply carries the MAC list");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fuzz::QuietLogs();
    common::RegisterTypes();
    (void)Running();
    return true;
  }();
  (void)ready;
  fuzz::Input in(data, size);
  const bool node = in.Byte() % 2 == 1;
  if (node) CheckNode(in.Rest());
  else CheckHost(in.Rest());
  return 0;
}
