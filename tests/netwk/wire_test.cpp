// The two HTTP answer readers on bytes in memory: the probes' (whole
// received prefix at a time) and the plain client's (pieces as a socket
// hands them over). Hostile sizes and lengths, and every way of cutting an
// answer into pieces.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "netwk/detail.h"
#include "netwk/prober.h"

namespace kv::netwk {
namespace {

constexpr char kUrl[] = "http://192.0.2.1:51820";

// What the probe makes of the bytes: "body", "error: ...", or "more" while
// it waits for more.
std::string Probe(std::string_view received, bool closed) {
  const auto answer = prober::ReadHostIDAnswer(received, closed, kUrl);
  if (!answer) return "more";
  return *answer ? **answer : "error: " + answer->error().msg;
}

std::string Plain(const std::vector<std::string_view>& pieces, const std::string& method = "GET") {
  const auto got = detail::ParsePlainAnswer(pieces, method);
  return got ? fmt::format("{} [{}]", got->status, got->body) : "error: " + got.error().msg;
}

// ---------------------------------------------------------------- hostile sizes

// A chunk size of 0xfffffffffffffffe: its size + 2 wrapped to 0, and the
// chunk's end was then looked for past the data.
TEST(ProbeWire, ChunkSizeNearTwoToThe64IsRefusedNotThrown) {
  const std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffe\r\nx";
  for (bool closed : {false, true}) {
    std::string got;
    ASSERT_NO_THROW(got = Probe(answer, closed));
    EXPECT_EQ(got, "error: reading response body: answer longer than 65536 bytes") << "closed " << closed;
  }
}

struct Hostile {
  std::string name, answer;
  std::string probe;  // what the probe makes of it, the stream still open
  std::string plain;  // what the plain client makes of it, the stream closed after it
};

std::vector<Hostile> HostileAnswers() {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string length = "HTTP/1.1 200 OK\r\nContent-Length: ";
  const std::string probe_long = "error: reading response body: answer longer than 65536 bytes";
  const std::string plain_long = "error: answer longer than 67108864 bytes";
  const std::string plain_end = "error: reading response body: unexpected end of stream";
  std::vector<Hostile> cases;
  for (const char* size : {"fffffffffffffffe", "ffffffffffffffff", "fffffffffffffffd", "8000000000000000",
                           "7fffffffffffffff", "FFFFFFFFFFFFFFFE", "fffffffffffffffe;ext=1", "0000fffffffffffffffe"})
    cases.push_back({fmt::format("chunk size {}", size), chunked + size + "\r\nx", probe_long, plain_long});
  // Beyond 64 bits: no number at all.
  for (const char* size : {"10000000000000000", "1ffffffffffffffff", "ffffffffffffffffffffffff"})
    cases.push_back({fmt::format("chunk size {}", size), chunked + size + "\r\nx",
                     "error: reading response body: malformed chunk length",
                     "error: reading response body: malformed chunk length"});
  // Just past each reader's bound, and a second chunk that would take the sum past it.
  cases.push_back({"chunk just past the probe bound", chunked + "10001\r\nx", probe_long, plain_end});
  cases.push_back({"chunk just past the client bound", chunked + "4000001\r\nx", probe_long, plain_long});
  cases.push_back({"chunks whose sum passes the bounds", chunked + "3\r\nabc\r\nfffffffffffffffd\r\nx", probe_long,
                   plain_long});
  cases.push_back({"chunk without a size", chunked + "\r\nx", "error: reading response body: malformed chunk length",
                   "error: reading response body: malformed chunk length"});
  cases.push_back({"negative chunk size", chunked + "-1\r\nx", "error: reading response body: malformed chunk length",
                   "error: reading response body: malformed chunk length"});
  for (const char* value : {"18446744073709551615", "18446744073709551614", "9223372036854775808", "99999999999"})
    cases.push_back({fmt::format("length {}", value), length + value + "\r\n\r\nx", probe_long, plain_long});
  cases.push_back({"length just past the probe bound", length + "65537\r\n\r\nx", probe_long, plain_end});
  cases.push_back({"length just past the client bound", length + "67108865\r\n\r\nx", probe_long, plain_long});
  for (const char* value : {"18446744073709551616", "99999999999999999999999", "-1", "0x10", "1e3", ""})
    cases.push_back({fmt::format("length \"{}\"", value), length + value + "\r\n\r\nx",
                     fmt::format("error: executing request: Get \"{}\": malformed HTTP header \"Content-Length: {}\"",
                                 kUrl, value),
                     fmt::format("error: malformed HTTP header \"Content-Length: {}\"", value)});
  return cases;
}

TEST(ProbeWire, HostileSizesAndLengthsGiveAClearError) {
  for (const Hostile& c : HostileAnswers()) {
    std::string open, closed;
    ASSERT_NO_THROW(open = Probe(c.answer, false)) << c.name;
    ASSERT_NO_THROW(closed = Probe(c.answer, true)) << c.name;
    EXPECT_EQ(open, c.probe) << c.name;
    EXPECT_EQ(closed, c.probe) << c.name;  // refused at once, not only when the stream ends
  }
}

TEST(PlainWire, HostileSizesAndLengthsGiveAClearError) {
  for (const Hostile& c : HostileAnswers()) {
    std::string got;
    ASSERT_NO_THROW(got = Plain({c.answer})) << c.name;
    EXPECT_EQ(got, c.plain) << c.name;
  }
}

// ---------------------------------------------------------------- where the stream is cut

struct Whole {
  std::string name, answer;
  bool to_close;  // the body runs to the end of the stream
  std::string body;
};

const std::vector<Whole>& WholeAnswers() {
  static const std::vector<Whole> answers{
      {"to the end of the stream", "HTTP/1.1 200 OK\r\nX: y\r\n\r\nhello", true, "hello"},
      {"content length", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello", false,
       "hello"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\nA\r\n and more!\r\n0\r\nX-T: 1\r\n\r\n",
       false, "hello and more!"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false,
       "abcde"},
  };
  return answers;
}

// The status line alone, then the rest.
TEST(PlainWire, StatusLineAloneThenTheRest) {
  EXPECT_EQ(Plain({"HTTP/1.1 200 OK\r\n", "X: y\r\n\r\nhello"}), "200 [hello]");
}

TEST(PlainWire, EveryCutGivesTheSameAnswer) {
  for (const Whole& w : WholeAnswers()) {
    const std::string_view all = w.answer;
    const std::string want = fmt::format("200 [{}]", w.body);
    for (std::size_t cut = 0; cut <= all.size(); ++cut)
      EXPECT_EQ(Plain({all.substr(0, cut), all.substr(cut)}), want) << w.name << ", cut at " << cut;
    for (std::size_t a = 1; a < all.size(); ++a)  // two cuts: three pieces
      for (std::size_t b = a; b < all.size(); ++b)
        ASSERT_EQ(Plain({all.substr(0, a), all.substr(a, b - a), all.substr(b)}), want)
            << w.name << ", cut at " << a << " and " << b;
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
    EXPECT_EQ(Plain(bytes), want) << w.name << ", byte by byte";
  }
}

// The probe reads the whole received prefix each time: no prefix of an
// answer is taken for an answer or an error, and the whole one is read.
TEST(ProbeWire, EveryPrefixWaitsForMoreAndTheWholeAnswerIsRead) {
  for (const Whole& w : WholeAnswers()) {
    const std::string_view all = w.answer;
    for (std::size_t cut = 0; cut < all.size(); ++cut)
      EXPECT_EQ(Probe(all.substr(0, cut), false), "more") << w.name << ", cut at " << cut;
    EXPECT_EQ(Probe(all, w.to_close), w.body) << w.name;
    if (!w.to_close) {
      EXPECT_EQ(Probe(all, false), w.body) << w.name;
    }
  }
}

}  // namespace
}  // namespace kv::netwk
