// The site's server on loopback, spoken to with raw sockets so a test can
// be the client a hostile LAN host would be: what it refuses before reading
// (long heads, encoded or large bodies), how long it waits for a head, how
// many connections and workers one client address gets, and the answers it
// gives (kept-alive, HEAD, streamed, 100-continue).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpd/httpd.h"
#include "util/util.h"

namespace kv::httpd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client socket from the source address (another 127.0.0.x stands for
// another LAN host) to the server.
util::UniqueFd ConnectFrom(const char* source, int port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    return util::UniqueFd();
  return fd;
}

bool Send(int fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What the server sends until it has sent `until` or closes (or 5 s pass).
std::string Receive(int fd, std::string_view until = "") {
  std::string got;
  char buf[4096];
  for (;;) {
    if (!until.empty() && got.find(until) != std::string::npos) return got;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// True when the server has closed the connection, waiting up to the limit.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  char buf[512];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 50};
    if (::poll(&p, 1, 50) == 1) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    }
  }
  return false;
}

// Answers "PATH BODY" with the request's path and body; "/slow" waits until
// released; "/stream" sends three chunks.
struct Site {
  std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<int> running_slow = 0;

  void Handle(const Request& req, Response& res) {
    if (req.path == "/slow") {
      ++running_slow;
      std::unique_lock lock(mu);
      released_cv.wait_for(lock, 10s, [&] { return released; });
      --running_slow;
    }
    if (req.path == "/stream") {
      res.Stream("text/event-stream", [](StreamSink& sink) {
        for (const char* part : {"data: a\n\n", "data: b\n\n", "data: c\n\n"}) sink.Write(part);
      });
      return;
    }
    res.SetContent(req.path + " " + req.body + " " + req.Param("x"), "text/plain");
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    released_cv.notify_all();
  }
};

class SiteServer : public ::testing::Test {
 protected:
  void Start(Limits limits) {
    server_ = std::make_unique<Server>([this](const Request& req, Response& res) { site_.Handle(req, res); }, limits);
    auto bound = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error().msg;
    port_ = *bound;
  }
  void TearDown() override {
    site_.Release();
    if (server_) server_->Stop();
  }
  util::UniqueFd Connect(const char* source = "127.0.0.1") { return ConnectFrom(source, port_); }

  Site site_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(SiteServer, RefusesLongHeadsAndEncodedOrLargeBodiesBeforeReadingThem) {
  Start(Limits{.head_bytes = 4096, .body_bytes = 1024});
  const struct {
    const char* what;
    std::string head;
    const char* status;
  } cases[] = {
      {"header lines past the bound", "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(8000, 'h') + ": x\r\n\r\n", "431"},
      {"a gzip body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 100\r\n\r\n", "415"},
      {"a large gzip body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\nContent-Encoding: gzip\r\n\r\n",
       "415"},
      {"a body past the bound", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", "413"},
      {"a chunked body past the bound",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'b') + "\r\n",
       "413"},
  };
  for (const auto& c : cases) {
    util::UniqueFd client = Connect();
    ASSERT_TRUE(Send(client.get(), c.head)) << c.what;
    // Nothing of an announced body was sent: the answer comes anyway.
    const std::string answer = Receive(client.get());
    EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.what << ": " << answer;
    EXPECT_TRUE(ClosedWithin(client.get(), 2s)) << c.what;
  }
  // "identity" is no encoding at all.
  util::UniqueFd client = Connect();
  ASSERT_TRUE(Send(client.get(), "POST /p HTTP/1.1\r\nHost: x\r\nContent-Encoding: identity\r\nContent-Length: 2\r\n\r\nok"));
  EXPECT_NE(Receive(client.get(), "/p ok").find("HTTP/1.1 200"), std::string::npos);
}

TEST_F(SiteServer, AHeadMustArriveWithinItsDeadlineHoweverSlowlyItTrickles) {
  Start(Limits{.head_deadline = 600ms});
  util::UniqueFd trickling = Connect();
  const auto started = Clock::now();
  const std::string head = "GET /x HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 's');
  bool closed = false;
  for (char c : head) {
    if (!Send(trickling.get(), std::string(1, c))) break;
    if ((closed = ClosedWithin(trickling.get(), 100ms))) break;
  }
  EXPECT_TRUE(closed || ClosedWithin(trickling.get(), 2s));
  EXPECT_LT(Clock::now() - started, 5s);
  // An idle kept-alive connection ends the same way.
  util::UniqueFd idle = Connect();
  ASSERT_TRUE(Send(idle.get(), "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(Receive(idle.get(), "/a  ").find("200"), std::string::npos);
  EXPECT_TRUE(ClosedWithin(idle.get(), 3s));
}

TEST_F(SiteServer, OneClientGetsItsShareOfConnectionsAndWorkers) {
  Start(Limits{.connections_per_client = 4, .connections = 8, .workers = 3, .workers_per_client = 2});
  std::vector<util::UniqueFd> held;
  for (int i = 0; i < 10; ++i) held.push_back(Connect("127.0.0.2"));
  std::this_thread::sleep_for(200ms);
  int open = 0;
  for (auto& fd : held) open += ClosedWithin(fd.get(), 50ms) ? 0 : 1;
  EXPECT_EQ(open, 4);
  held.clear();

  // Three slow requests of one client occupy two workers; another client is
  // answered while they wait.
  std::vector<util::UniqueFd> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(Connect("127.0.0.3"));
    ASSERT_TRUE(Send(slow.back().get(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = 0; i < 100 && site_.running_slow < 2; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(site_.running_slow, 2);
  util::UniqueFd other = Connect("127.0.0.4");
  ASSERT_TRUE(Send(other.get(), "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(Receive(other.get(), "/fast  ").find("HTTP/1.1 200"), std::string::npos);
  site_.Release();
  for (auto& fd : slow) EXPECT_NE(Receive(fd.get(), "/slow  ").find("HTTP/1.1 200"), std::string::npos);
}

TEST_F(SiteServer, AnswersKeptAliveHeadStreamedAndAfterContinue) {
  Start(Limits{});
  util::UniqueFd client = Connect();
  ASSERT_TRUE(Send(client.get(), "GET /one?x=%41+b HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(Receive(client.get(), "/one  A b").find("HTTP/1.1 200"), std::string::npos);
  ASSERT_TRUE(Send(client.get(), "POST /two HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                 "Content-Length: 3\r\n\r\nx=1"));
  EXPECT_NE(Receive(client.get(), "/two x=1 1").find("HTTP/1.1 200"), std::string::npos) << "the same connection";

  util::UniqueFd head = Connect();
  ASSERT_TRUE(Send(head.get(), "HEAD /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string head_answer = Receive(head.get());
  EXPECT_NE(head_answer.find("Content-Length: 4"), std::string::npos) << head_answer;
  EXPECT_TRUE(head_answer.ends_with("\r\n\r\n")) << "no body: " << head_answer;

  util::UniqueFd stream = Connect();
  ASSERT_TRUE(Send(stream.get(), "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string events = Receive(stream.get());
  EXPECT_NE(events.find("Transfer-Encoding: chunked"), std::string::npos) << events;
  for (const char* part : {"data: a", "data: b", "data: c"}) EXPECT_NE(events.find(part), std::string::npos) << events;
  EXPECT_TRUE(events.ends_with("0\r\n\r\n")) << events;

  util::UniqueFd waiting = Connect();
  ASSERT_TRUE(Send(waiting.get(), "POST /c HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  EXPECT_TRUE(Receive(waiting.get(), "\r\n\r\n").starts_with("HTTP/1.1 100 Continue"));
  ASSERT_TRUE(Send(waiting.get(), "hi"));
  EXPECT_NE(Receive(waiting.get(), "/c hi").find("HTTP/1.1 200"), std::string::npos);
}

TEST(DecodeURL, PercentAndPlus) {
  const struct {
    const char* in;
    bool plus;
    const char* want;
  } cases[] = {
      {"a%20b+c", true, "a b c"}, {"a%20b+c", false, "a b+c"}, {"%zz%4", true, "%zz%4"}, {"%E2%9C%93", true, "\u2713"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeURL(c.in, c.plus), c.want) << c.in;
  ParamMap fields;
  ParseFields("a=1&&b&a=2&=x", fields);
  EXPECT_EQ(fields, (ParamMap{{"a", "1"}, {"b", ""}, {"a", "2"}, {"", "x"}}));
}

}  // namespace
}  // namespace kv::httpd
