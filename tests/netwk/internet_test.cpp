// The internet test against HTTP servers on loopback that this test starts:
// statuses, redirects, silence, refusal, and the probe setting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "netwk/netwk.h"

namespace kv::netwk {
namespace {

// Answers each request with the status mapped to its path (a 302 to /ok for
// "/moved"); with `silent` it accepts and never answers.
class LoopbackHttp {
 public:
  explicit LoopbackHttp(bool silent = false) : silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~LoopbackHttp() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }

  std::string Url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(std::stop_token stop) {
    std::vector<int> held;
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (silent_) {
        held.push_back(conn);
        continue;
      }
      Answer(conn);
      ::close(conn);
    }
    for (int c : held) ::close(c);
  }

  void Answer(int conn) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(conn, buf, sizeof buf, 0);
      if (got <= 0) return;
      request.append(buf, static_cast<size_t>(got));
    }
    const std::string line = request.substr(0, request.find(" HTTP/"));
    {
      std::lock_guard lock(mu_);
      requests_.push_back(line);
    }
    const std::string path = line.substr(line.find(' ') + 1);
    static const std::map<std::string, std::string> statuses{
        {"/ok", "200 OK"}, {"/missing", "404 Not Found"}, {"/fail", "500 Internal Server Error"},
        {"/moved", "302 Found"}, {"/created", "201 Created"}};
    const auto it = statuses.find(path);
    const std::string status = it == statuses.end() ? "404 Not Found" : it->second;
    std::string reply = "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n";
    if (path == "/moved") reply += "Location: /ok\r\n";
    reply += "\r\n";
    (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  bool silent_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

// A loopback port with nothing listening: bound, then closed.
std::string RefusedUrl() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return fmt::format("http://127.0.0.1:{}/ok", ntohs(addr.sin_port));
}

TEST(IsInternetUp, YesAtTheFirstHeadAnsweredWith200) {
  LoopbackHttp server;
  struct Case {
    std::vector<std::string> paths;
    bool want;
    std::vector<std::string> requests;
  };
  const std::vector<Case> cases{
      {{"/ok", "/fail", "/missing"}, true, {"HEAD /ok"}},
      {{"/missing", "/fail", "/ok"}, true, {"HEAD /missing", "HEAD /fail", "HEAD /ok"}},
      {{"/moved"}, true, {"HEAD /moved", "HEAD /ok"}},  // redirects are followed
      {{"/missing", "/fail", "/created"}, false, {"HEAD /missing", "HEAD /fail", "HEAD /created"}},
      {{}, false, {}},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    std::vector<std::string> urls;
    for (const auto& p : c.paths) urls.push_back(server.Url(p));
    EXPECT_EQ(IsInternetUp(urls), c.want) << ::testing::PrintToString(c.paths);
    const auto all = server.Requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(seen), all.end()), c.requests)
        << ::testing::PrintToString(c.paths);
    seen = all.size();
  }
}

TEST(IsInternetUp, SilentAndRefusingProbesCostAboutOneSecondEachAtMost) {
  LoopbackHttp silent(/*silent=*/true);
  LoopbackHttp server;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(IsInternetUp({silent.Url("/ok"), RefusedUrl(), server.Url("/ok")}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST(IsInternetUp, ProbesComeFromTheSetting) {
  const char* saved = std::getenv("KALVESTA_INTERNET_PROBES");
  const std::string saved_text = saved ? saved : "";

  ::unsetenv("KALVESTA_INTERNET_PROBES");  // only the list is read here, nothing is sent
  EXPECT_EQ(InternetProbes(),
            (std::vector<std::string>{"http://1.1.1.1", "http://208.67.222.222", "http://example.com/"}));

  LoopbackHttp server;
  ::setenv("KALVESTA_INTERNET_PROBES", fmt::format(" {} , ,{}", server.Url("/fail"), server.Url("/ok")).c_str(), 1);
  EXPECT_EQ(InternetProbes(), (std::vector<std::string>{server.Url("/fail"), server.Url("/ok")}));
  EXPECT_TRUE(IsInternetUp());
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"HEAD /fail", "HEAD /ok"}));

  ::setenv("KALVESTA_INTERNET_PROBES", server.Url("/missing").c_str(), 1);
  EXPECT_FALSE(IsInternetUp());

  if (saved) ::setenv("KALVESTA_INTERNET_PROBES", saved_text.c_str(), 1);
  else ::unsetenv("KALVESTA_INTERNET_PROBES");
}

}  // namespace
}  // namespace kv::netwk
