// The two identity exchanges on the wire: a minimal HTTP/1.1 GET with
// "Connection: close", and one call frame of the local channel's codec.
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "common/common.h"
#include "netwk/detail.h"
#include "netwk/prober.h"

namespace kv::netwk::prober {
namespace {

using detail::ParseNumber;
using detail::Quoted;

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
constexpr uint64_t kCallSeq = 1;

struct HttpHead {
  int status = 0;
  std::optional<std::size_t> content_length;
  bool chunked = false;
  std::size_t body_at = 0;  // offset of the body in the received bytes
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return util::ToLower(a) == util::ToLower(b);
}

// "HTTP/1.1 200 OK" → 200.
std::optional<int> ParseStatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/1.")) return std::nullopt;
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view code = line.substr(blank + 1, 3);
  const std::string_view after = line.substr(blank + 1 + code.size());
  if (code.size() != 3 || !(after.empty() || after.front() == ' ')) return std::nullopt;
  return ParseNumber<int>(code);
}

// Applies one header line to the head; false when it is malformed.
bool ApplyHeader(std::string_view line, HttpHead& head) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  const std::string value = util::TrimSpace(line.substr(colon + 1));
  if (EqualsIgnoringCase(name, "Content-Length")) {
    head.content_length = ParseNumber<std::size_t>(value);
    return head.content_length.has_value();
  }
  if (EqualsIgnoringCase(name, "Transfer-Encoding")) head.chunked = EqualsIgnoringCase(value, "chunked");
  return true;
}

// The head of the answer; nothing while it is incomplete.
std::optional<util::Result<HttpHead>> ParseHead(std::string_view received) {
  const auto end = received.find(kHeadEnd);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view rest = received.substr(0, end + kLineEnd.size());
  HttpHead head;
  head.body_at = end + kHeadEnd.size();
  for (bool first = true; !rest.empty(); first = false) {
    const auto eol = rest.find(kLineEnd);
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + kLineEnd.size());
    if (first) {
      const auto status = ParseStatusLine(line);
      if (!status) return util::Fail("malformed HTTP status line " + Quoted(line));
      head.status = *status;
    } else if (!ApplyHeader(line, head)) {
      return util::Fail("malformed HTTP header " + Quoted(line));
    }
  }
  return head;
}

std::string TooLong() { return fmt::format("answer longer than {} bytes", kMaxAnswer); }

// The body of a whole chunked stream; nothing while it is incomplete. A
// chunk size is a number the server chose: it is checked against the answer
// bound before any arithmetic, so no size, however large, can wrap.
std::optional<Answer> Dechunk(std::string_view data) {
  std::string body;
  while (true) {
    const auto eol = data.find(kLineEnd);
    if (eol == std::string_view::npos) return std::nullopt;
    const std::string_view size_text = data.substr(0, std::min(eol, data.find(';')));
    const auto size = ParseNumber<std::size_t>(util::TrimSpace(size_text), 16);
    if (!size) return util::Fail("malformed chunk length");
    if (*size > kMaxAnswer - body.size()) return util::Fail(TooLong());
    data.remove_prefix(eol + kLineEnd.size());
    if (*size == 0) {
      // Trailers, if any, end with an empty line.
      if (data.starts_with(kLineEnd) || data.find(kHeadEnd) != std::string_view::npos) return body;
      return std::nullopt;
    }
    if (data.size() < kLineEnd.size() || data.size() - kLineEnd.size() < *size) return std::nullopt;
    if (data.substr(*size, kLineEnd.size()) != kLineEnd) return util::Fail("malformed chunk");
    body.append(data.substr(0, *size));
    data.remove_prefix(*size + kLineEnd.size());
  }
}

std::optional<Answer> ReadBody(const HttpHead& head, std::string_view body, bool closed) {
  if (head.chunked) {
    auto whole = Dechunk(body);
    if (whole && !*whole) return util::Fail("reading response body: " + whole->error().msg);
    if (whole) return whole;
  } else if (head.content_length) {
    // The engine never holds more than the bound: a longer length could only
    // end in a timeout.
    if (*head.content_length > kMaxAnswer) return util::Fail("reading response body: " + TooLong());
    if (body.size() >= *head.content_length) return std::string(body.substr(0, *head.content_length));
  } else if (closed) {
    return std::string(body);  // the body runs to the end of the stream
  }
  if (closed) return util::Fail("reading response body: unexpected end of stream");
  return std::nullopt;
}

}  // namespace

std::string HostIDUrl(const Probe& probe) { return fmt::format("http://{}:{}", probe.address, probe.port); }

std::string HostIDRequest(const Probe& probe) {
  return fmt::format("GET / HTTP/1.1\r\nHost: {}:{}\r\nAccept: */*\r\nConnection: close\r\n\r\n", probe.address,
                     probe.port);
}

std::optional<Answer> ReadHostIDAnswer(std::string_view received, bool closed, const std::string& url) {
  const auto head = ParseHead(received);
  if (!head) {
    if (!closed) return std::nullopt;
    return util::Fail(fmt::format("executing request: Get \"{}\": connection closed before the answer", url));
  }
  if (!*head) return util::Fail(fmt::format("executing request: Get \"{}\": {}", url, head->error().msg));
  if ((*head)->status != 200) return util::Fail(fmt::format("non-200 status code: {}", (*head)->status));
  return ReadBody(**head, received.substr((*head)->body_at), closed);
}

bool HostIDHeadArrived(std::string_view received) {
  const auto head = ParseHead(received);
  return head && *head && (*head)->status == 200;
}

util::Result<std::string> NodeIDRequest(const Probe& probe) {
  return common::EncodeFrame({{std::string(kIdentifyMethod), kCallSeq, ""}, {{"Arg", probe.arg}}});
}

std::optional<Answer> ReadNodeIDAnswer(std::string_view received, bool closed) {
  if (received.size() < common::kFramePrefixSize) {
    if (closed) return util::Fail(fmt::format("{}: connection closed before the reply", kIdentifyMethod));
    return std::nullopt;
  }
  const auto length = common::PayloadLength(received.substr(0, common::kFramePrefixSize));
  if (!length) return util::Fail(fmt::format("{}: malformed reply: {}", kIdentifyMethod, length.error().msg));
  if (*length > kMaxAnswer) return util::Fail(fmt::format("{}: reply of {} bytes refused", kIdentifyMethod, *length));
  const std::string_view payload = received.substr(common::kFramePrefixSize);
  if (payload.size() < *length) {
    if (closed) return util::Fail(fmt::format("{}: connection closed before the whole reply", kIdentifyMethod));
    return std::nullopt;
  }
  auto reply = common::DecodePayload(payload.substr(0, *length));
  if (!reply) return util::Fail(fmt::format("{}: malformed reply: {}", kIdentifyMethod, reply.error().msg));
  if (reply->header.seq != kCallSeq) return util::Fail(fmt::format("{}: reply to another call", kIdentifyMethod));
  if (!reply->header.error.empty()) return util::Fail(reply->header.error);
  const std::string* macs = common::Find<std::string>(reply->body, "MACs");
  if (!macs) return util::Fail(fmt::format("{}: reply without a \"MACs\" text", kIdentifyMethod));
  return *macs;
}

}  // namespace kv::netwk::prober
