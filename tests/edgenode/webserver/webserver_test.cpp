// The web server's life on loopback: start on a port the system chose,
// stop, a move to another port while running, a port already taken, and
// HTTPS beside it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "support/http_client.h"
#include "support/temp_dir.h"
#include "util/util.h"
#include "webserver/webserver.h"

namespace kv::webserver {
namespace {

void Hello(const httpd::Request& req, httpd::Response& res) {
  if (req.path == "/hello") res.SetContent("hello", "text/plain");
  else res.status = 404;
}

bool Answers(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  auto res = client.Get("/hello");
  return res && res->status == 200 && res->body == "hello";
}

// A loopback socket listening on a port of the system's choice.
struct Listening {
  util::UniqueFd fd{::socket(AF_INET, SOCK_STREAM, 0)};
  int port = 0;
  Listening() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd.get(), 1) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port = ntohs(addr.sin_port);
  }
};

// A port nothing listens on now.
int FreePort() { return Listening().port; }

TEST(WebServer, StartsStopsAndStartsAgain) {
  WebServerInst server("127.0.0.1", "0", Hello);
  EXPECT_FALSE(server.Running());
  EXPECT_EQ(server.IP(), "127.0.0.1");
  server.ManageServer(true);
  ASSERT_TRUE(server.Running());
  const int port = server.BoundPort();
  EXPECT_TRUE(Answers(port));

  server.ManageServer(false);
  EXPECT_FALSE(server.Running());
  EXPECT_FALSE(Answers(port));

  server.ManageServer(true);
  EXPECT_TRUE(server.Running());
  EXPECT_TRUE(Answers(server.BoundPort()));
}

TEST(WebServer, SetPortMovesARunningServer) {
  const std::string first = std::to_string(FreePort());
  WebServerInst server("127.0.0.1", first, Hello);
  server.ManageServer(true);
  ASSERT_TRUE(server.Running());
  ASSERT_TRUE(Answers(std::stoi(first)));

  const std::string second = std::to_string(FreePort());
  server.SetPort(second);
  EXPECT_EQ(server.Port(), second);
  EXPECT_TRUE(server.Running());
  EXPECT_TRUE(Answers(std::stoi(second)));
  EXPECT_FALSE(Answers(std::stoi(first)));

  // A stopped server only learns the port for its next start.
  server.ManageServer(false);
  server.SetPort(first);
  EXPECT_FALSE(server.Running());
  server.ManageServer(true);
  EXPECT_TRUE(Answers(std::stoi(first)));
}

TEST(WebServer, ListenFailuresLeaveItStoppedAndTheCallerRunning) {
  Listening taken;
  for (const std::string& port : {std::to_string(taken.port), std::string("http"), std::string("70000")}) {
    WebServerInst server("127.0.0.1", port, Hello);
    server.ManageServer(true);
    EXPECT_FALSE(server.Running()) << port;
    EXPECT_EQ(server.BoundPort(), 0) << port;
  }
  // Moving a running server onto the taken port leaves it down, not crashed.
  WebServerInst server("127.0.0.1", "0", Hello);
  server.ManageServer(true);
  server.SetPort(std::to_string(taken.port));
  EXPECT_FALSE(server.Running());
}

// Start-up and the agent's SetHTTPPort may call at the same time.
TEST(WebServer, ConcurrentStartsStopsAndMovesEndConsistent) {
  WebServerInst server("127.0.0.1", "0", Hello);
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&server, i] {
      for (int round = 0; round < 10; ++round) {
        if (i == 0) server.SetPort("0");
        else server.ManageServer(i != 3 || round % 2 == 0);
      }
    });
  }
  for (std::thread& t : callers) t.join();
  server.ManageServer(true);
  EXPECT_TRUE(server.Running());
  EXPECT_TRUE(Answers(server.BoundPort()));
}

// HTTPS beside the plain site: a certificate made at the first start (0600)
// and used again at the next, a request that knows it came over TLS, and
// what the administrator put in place never replaced.
TEST(WebServer, ServesHttpsWithACertificateMadeOnceAndKept) {
  kv::testing::TempDir dir;
  const std::string certificate = dir.File("site.crt"), key = dir.File("site.key");
  const auto identity = [&] { return LoadOrMakeIdentity(certificate, key, "edge-test"); };
  const auto secure_hello = [](const httpd::Request& req, httpd::Response& res) {
    res.SetContent(req.secure ? "secure" : "plain", "text/plain");
  };
  WebServerInst server("127.0.0.1", "0", secure_hello, httpd::Limits{}, TlsListener{"0", identity});
  server.ManageServer(true);
  ASSERT_GT(server.BoundTlsPort(), 0);
  for (const std::string& path : {certificate, key})
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600))
        << path;
  const std::string made = kv::testing::ReadText(certificate);

  const auto fetch = [&](const std::string& scheme, int port) {
    return kv::testing::Fetch({.url = fmt::format("{}://localhost:{}/", scheme, port),
                               .ca_file = certificate,
                               .resolve = {fmt::format("localhost:{}:127.0.0.1", port)}});
  };
  EXPECT_EQ(fetch("https", server.BoundTlsPort()).body, "secure");
  EXPECT_EQ(fetch("http", server.BoundPort()).body, "plain");

  server.Restart();
  EXPECT_EQ(kv::testing::ReadText(certificate), made) << "made again";
  EXPECT_EQ(fetch("https", server.BoundTlsPort()).body, "secure");

  // A key without its certificate is the administrator's: nothing is made,
  // the plain site still serves.
  std::filesystem::remove(certificate);
  server.Restart();
  EXPECT_EQ(server.BoundTlsPort(), 0);
  EXPECT_TRUE(server.Running());
  EXPECT_FALSE(std::filesystem::exists(certificate));
}

}  // namespace
}  // namespace kv::webserver
