// The module's HTTP client against scripted servers on loopback: the
// request it writes, the body forms it reads, hostile answers, its one time
// limit, and that OpenSSL is loaded for https:// only.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "netwk/identity_support.h"
#include "netwk/scripted_http.h"
#include "netwk/netwk.h"

namespace kv::netwk {
namespace {

using kv::testing::ScriptedHttp;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string Text(const util::Result<HTTPResponse>& got) {
  return got ? fmt::format("{} [{}] location={}", got->status, got->body, got->location) : "error: " + got.error().msg;
}

TEST(HTTPClient, WritesOneRequestWithTheCallersHeadersAndBody) {
  ScriptedHttp server({"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"});
  auto got = HTTPPost(server.Url("/api/x?y=1"), R"({"a":1})", {"Content-Type: application/json"}, milliseconds(2000));
  EXPECT_EQ(Text(got), "201 [ok] location=");
  EXPECT_EQ(server.LastRequest(), fmt::format("POST /api/x?y=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: */*\r\n"
                                              "Content-Type: application/json\r\nContent-Length: 7\r\n"
                                              "Connection: close\r\n\r\n{{\"a\":1}}",
                                              server.port()));
}

TEST(HTTPClient, ReadsEachBodyForm) {
  struct Case {
    std::string name, method, answer;
    bool hold_open;
    std::string want;
  };
  const std::vector<Case> cases{
      {"length", "POST", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, "200 [hello] location="},
      {"chunked with extension and trailer", "POST",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\nA\r\n and more!\r\n0\r\nX-T: 1\r\n\r\n",
       true, "200 [hello and more!] location="},
      {"to the end of the stream", "POST", "HTTP/1.0 200 OK\nContent-Type: text/plain\n\nuntil close", false,
       "200 [until close] location="},
      {"interim answer first", "POST", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
       true, "200 [x] location="},
      {"redirect", "HEAD", "HTTP/1.1 302 Found\r\nlocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", true,
       "302 [] location=/elsewhere"},
      // No body follows a HEAD answer whatever its length says: the
      // connection stays open, yet the exchange ends at once.
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", true, "200 [] location="},
      {"no content", "POST", "HTTP/1.1 204 No Content\r\n\r\n", true, "204 [] location="},
  };
  for (const Case& c : cases) {
    ScriptedHttp server({c.answer, c.hold_open});
    const auto got = c.method == "HEAD" ? HTTPHead(server.Url(), milliseconds(3000))
                                        : HTTPPost(server.Url(), "", {}, milliseconds(3000));
    EXPECT_EQ(Text(got), c.want) << c.name;
  }
  ScriptedHttp ok({"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody"});
  EXPECT_EQ(HTTPGetWithTimeout(ok.Url(), milliseconds(2000)).value_or("?"), "body");
  ScriptedHttp busy({"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"});
  auto got = HTTPGetWithTimeout(busy.Url(), milliseconds(2000));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().msg, "non-200 status code: 503");
}

// The status line alone in the first segment, the rest in
// the next, once failed with "unexpected end of stream". Every cut of each
// body form is read the same.
TEST(HTTPClient, AnswerCutAnywhereIsReadTheSame) {
  struct Case {
    std::string answer, want;
  };
  const std::vector<Case> cases{
      {"HTTP/1.1 200 OK\r\nX: y\r\n\r\nhello", "200 [hello] location="},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nLocation: /x\r\n\r\nhello", "200 [hello] location=/x"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\nA\r\n and more!\r\n0\r\nX-T: 1\r\n\r\n",
       "200 [hello and more!] location="},
  };
  ScriptedHttp server({});
  for (const Case& c : cases) {
    for (std::size_t cut = 1; cut < c.answer.size(); ++cut) {
      server.Rescript({.answer = c.answer, .cut = cut});
      EXPECT_EQ(Text(HTTPPost(server.Url(), "", {}, milliseconds(2000))), c.want) << c.answer << " cut at " << cut;
    }
  }
}

TEST(HTTPClient, HostileAnswersGiveAnErrorWithinTheLimit) {
  std::string endless_headers = "HTTP/1.1 200 OK\r\n";
  while (endless_headers.size() < 100 * 1024) endless_headers += "X-Filler: " + std::string(100, 'f') + "\r\n";
  struct Case {
    std::string name;
    ScriptedHttp::Script script;
    std::string want_end;
  };
  const std::vector<Case> cases{
      {"not HTTP", {"SSH-2.0-something\r\n\r\n"}, "malformed HTTP status line \"SSH-2.0-something\""},
      {"status without code", {"HTTP/1.1 OK\r\n\r\n"}, "malformed HTTP status line \"HTTP/1.1 OK\""},
      {"endless line", {std::string(100 * 1024, 'a'), true}, "status line longer than 65536 bytes"},
      {"endless headers", {endless_headers, true}, "answer head longer than 65536 bytes"},
      {"header without colon", {"HTTP/1.1 200 OK\r\nbroken\r\n\r\n"}, "malformed HTTP header \"broken\""},
      {"bad length", {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"}, "malformed HTTP header \"Content-Length: -1\""},
      {"two lengths", {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
       "malformed HTTP header \"Content-Length: 2\""},
      {"huge length", {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", true}, "answer longer than 67108864 bytes"},
      {"huge chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\n", true},
       "answer longer than 67108864 bytes"},
      {"chunk size near 2^64", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffe\r\nx", true},
       "answer longer than 67108864 bytes"},
      {"chunk size overflow", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n", true},
       "reading response body: malformed chunk length"},
      {"chunk without its end", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n"},
       "reading response body: malformed chunk"},
      {"cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nok"}, "reading response body: unexpected end of stream"},
      {"silent", {"", true}, "the exchange took longer than 300 ms"},
      {"slow drip", {"HTTP/1.1 200 OK\r\nX: ", true, milliseconds(20)}, "the exchange took longer than 300 ms"},
      {"body never ends", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nok", true},
       "the exchange took longer than 300 ms"},
  };
  for (const Case& c : cases) {
    ScriptedHttp server(c.script);
    const auto start = Clock::now();
    auto got = HTTPPost(server.Url("/p"), "", {}, milliseconds(300));
    ASSERT_FALSE(got) << c.name << ": " << Text(got);
    EXPECT_EQ(got.error().msg, fmt::format("Post \"{}\": {}", server.Url("/p"), c.want_end)) << c.name;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << c.name;  // 300 ms asked: never a hang
  }
}

TEST(HTTPClient, BadAddressesAndRefusals) {
  const int refused = kv::testing::RefusingPort();
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases{
      {fmt::format("http://127.0.0.1:{}/x", refused),
       fmt::format("Head \"http://127.0.0.1:{0}/x\": connecting to 127.0.0.1:{0}: connection refused", refused)},
      {"ftp://127.0.0.1/", "unsupported protocol scheme \"ftp\""},
      {"127.0.0.1/x", "parse \"127.0.0.1/x\": missing scheme"},
      {"http:///x", "parse \"http:///x\": missing host"},
      {"http://127.0.0.1:99999/", "parse \"http://127.0.0.1:99999/\": invalid port \"99999\""},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
  };
  for (const Case& c : cases) {
    auto got = HTTPHead(c.url, milliseconds(2000));
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().msg, c.want);
  }
}

// What "configserver URL" stores: the base the central server's paths are
// put after, so nothing a request could not be sent to.
TEST(ServerURL, OnlyAnHTTPBaseWithAHostIsKept) {
  struct Case {
    std::string text, want;  // want: the kept URL, or the error's end
    bool ok;
  };
  const std::vector<Case> cases{
      {"https://central.example.test", "https://central.example.test", true},
      {"https://central.example.test//", "https://central.example.test", true},
      {"HTTP://10.0.0.5:8080/kalvesta/", "HTTP://10.0.0.5:8080/kalvesta", true},
      {"https://[fd00::1]:443", "https://[fd00::1]:443", true},
      {"not a url", "blank or control character", false},
      {"central.example.test", "missing scheme", false},
      {"ftp://central.example.test", "unsupported protocol scheme \"ftp\"", false},
      {"https://", "missing scheme", false},
      {"https:///api", "missing host", false},
      {"https://central.example.test:0", "invalid port \"0\"", false},
      {"https://central.example.test?x=1", "a query or fragment", false},
      {"https://central.example.test/\n", "blank or control character", false},
  };
  for (const Case& c : cases) {
    auto got = ParseServerURL(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text << ": " << (got ? *got : got.error().msg);
    EXPECT_TRUE(c.ok ? *got == c.want : got.error().msg.ends_with(c.want)) << c.text << ": "
                                                                           << (got ? *got : got.error().msg);
  }
}

bool OpenSSLLoaded() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/libssl.so") != std::string::npos) return true;
  return false;
}

// The https:// exchange lives in a module of its own: it is loaded by the
// first HTTPS request and not before, wherever this test binary was built.
TEST(HTTPClient, OpenSSLIsLoadedByTheFirstHTTPSExchangeOnly) {
  ScriptedHttp plain({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  ASSERT_TRUE(HTTPHead(plain.Url(), milliseconds(2000)));
  EXPECT_FALSE(OpenSSLLoaded());

  // Nothing listens there: the exchange fails, but in the module.
  const std::string url = fmt::format("https://127.0.0.1:{}/", kv::testing::RefusingPort());
  auto got = HTTPHead(url, milliseconds(2000));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().msg.starts_with(fmt::format("Head \"{}\": ", url))) << got.error().msg;
  EXPECT_EQ(got.error().msg.find("HTTPS support unavailable"), std::string::npos) << got.error().msg;
  EXPECT_TRUE(OpenSSLLoaded());
}

}  // namespace
}  // namespace kv::netwk
