// Our own HTTP/1.1 client for http:// addresses: one request per connection
// ("Connection: close"), non-blocking sockets watched with poll, and one
// deadline for the whole exchange. It reads what the agent's peers and the
// internet probes send (Content-Length, chunked, or to the end of the
// stream) and bounds everything a hostile server could make it hold.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "netwk/detail.h"

namespace kv::netwk::detail {
namespace {

using Clock = std::chrono::steady_clock;
using exchange::kMaxBody;

// The status line and header lines together; no real answer comes near it.
constexpr std::size_t kMaxHead = 64 * 1024;
// A chunk-size line: hex digits and perhaps extensions.
constexpr std::size_t kMaxChunkLine = 1024;
constexpr std::size_t kReadBlock = 64 * 1024;

// "HTTP/1.1 200 OK" → 200.
std::optional<int> ParseStatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return std::nullopt;
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  const auto status = ParseNumber<int>(line.substr(9, 3));
  if (!status || *status < 100) return std::nullopt;
  return status;
}

// Milliseconds left until the deadline, rounded up so a wait never spins.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

// Where an answer's bytes come from: appends what arrives next to `into`;
// false at the end of the stream.
using Source = std::function<util::Result<bool>(std::string& into)>;

// The bytes received but not yet consumed, read as lines and counts of
// bytes. How the stream is cut into pieces on its way is no business of the
// reader: it only ever asks its source for more.
class AnswerReader {
 public:
  explicit AnswerReader(Source source) : source_(std::move(source)) {}

  // One line without its line end ("\r\n", or a bare "\n"); longer than max
  // is an error.
  util::Result<std::string> ReadLine(std::size_t max, std::string_view what) {
    std::size_t searched = 0;  // bytes past pos_ known to hold no line end
    while (true) {
      const std::size_t eol = buf_.find('\n', pos_ + searched);
      if (eol != std::string::npos) {
        std::string line = buf_.substr(pos_, eol - pos_);
        pos_ = eol + 1;
        if (line.ends_with('\r')) line.pop_back();
        if (line.size() > max) return util::Fail(fmt::format("{} longer than {} bytes", what, max));
        return line;
      }
      searched = buf_.size() - pos_;
      if (searched > max) return util::Fail(fmt::format("{} longer than {} bytes", what, max));
      if (auto more = Fill(); !more) return std::unexpected(more.error());
      else if (!*more) return util::Fail("unexpected end of stream");
    }
  }

  util::Status ReadExact(std::size_t n, std::string& into) {
    while (buf_.size() - pos_ < n) {
      if (auto more = Fill(); !more) return std::unexpected(more.error());
      else if (!*more) return util::Fail("reading response body: unexpected end of stream");
    }
    into.append(buf_, pos_, n);
    pos_ += n;
    return {};
  }

  util::Status ReadToClose(std::size_t max, std::string& into) {
    while (true) {
      if (buf_.size() - pos_ > max - std::min(max, into.size()))
        return util::Fail(fmt::format("answer longer than {} bytes", max));
      auto more = Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    into.append(buf_, pos_);
    pos_ = buf_.size();
    return {};
  }

 private:
  // More bytes into the buffer: false at the end of the stream. Consumed
  // bytes are dropped first; offsets past pos_ stay valid.
  util::Result<bool> Fill() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    return source_(buf_);
  }

  Source source_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// A connected socket; every wait ends at the exchange's deadline.
class Connection {
 public:
  Connection(int fd, Clock::time_point deadline, std::chrono::milliseconds limit)
      : fd_(fd), deadline_(deadline), limit_(limit) {}

  util::Status Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno == EAGAIN || errno == EINTR) {
        if (auto ready = WaitFor(POLLOUT); !ready) return ready;
      } else {
        return util::Fail("writing request: " + util::ErrnoText(errno));
      }
    }
    return {};
  }

  // What arrives next, appended to `into`: false at the end of the stream.
  util::Result<bool> Receive(std::string& into) {
    while (true) {
      const std::size_t had = into.size();
      into.resize(had + kReadBlock);
      const ssize_t n = ::recv(fd_.get(), into.data() + had, kReadBlock, 0);
      const int err = errno;
      into.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) return true;
      if (n == 0) return false;
      if (err != EAGAIN && err != EINTR) return util::Fail("reading answer: " + util::ErrnoText(err));
      if (auto ready = WaitFor(POLLIN); !ready) return std::unexpected(ready.error());
    }
  }

 private:
  util::Status WaitFor(short events) {
    while (true) {
      const int wait = MillisecondsLeft(deadline_);
      if (wait == 0) return util::Fail(fmt::format("the exchange took longer than {} ms", limit_.count()));
      pollfd p{fd_.get(), events, 0};
      const int n = ::poll(&p, 1, wait);
      if (n > 0) return {};
      if (n < 0 && errno != EINTR) return util::Fail("poll: " + util::ErrnoText(errno));
    }
  }

  util::UniqueFd fd_;
  Clock::time_point deadline_;
  std::chrono::milliseconds limit_;
};

// ---------------------------------------------------------------- connecting

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// Numeric hosts are taken as they are; names go through the system's lookup.
util::Result<AddrList> Resolve(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc == EAI_NONAME) {
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  }
  if (rc != 0) return util::Fail(fmt::format("lookup {}: {}", host, rc == EAI_SYSTEM ? util::ErrnoText(errno) : ::gai_strerror(rc)));
  return AddrList(list);
}

// A non-blocking connect to one address, done or failed by the deadline;
// the connected socket on success.
util::Status ConnectOne(int fd, const addrinfo& ai, Clock::time_point deadline, std::chrono::milliseconds limit) {
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return {};
  if (errno != EINPROGRESS) return util::Fail(util::ErrnoText(errno));
  pollfd p{fd, POLLOUT, 0};
  int n = 0;
  do {
    const int wait = MillisecondsLeft(deadline);
    if (wait == 0) return util::Fail(fmt::format("the exchange took longer than {} ms", limit.count()));
    n = ::poll(&p, 1, wait);
  } while (n == 0 || (n < 0 && errno == EINTR));
  if (n < 0) return util::Fail("poll: " + util::ErrnoText(errno));
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return util::Fail(util::ErrnoText(err));
  return {};
}

// The addresses of the host in turn, until one connects or time runs out.
util::Result<int> Connect(const exchange::Request& request, Clock::time_point deadline) {
  auto addresses = Resolve(request.host, request.port);
  if (!addresses) return std::unexpected(addresses.error());
  std::string why = "no address";
  for (const addrinfo* ai = addresses->get(); ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why = "socket: " + util::ErrnoText(errno);
      continue;
    }
    auto connected = ConnectOne(fd, *ai, deadline, request.limit);
    if (connected) return fd;
    ::close(fd);
    why = connected.error().msg;
    if (MillisecondsLeft(deadline) == 0) break;
  }
  return util::Fail(fmt::format("connecting to {}: {}", request.authority, why));
}

// ---------------------------------------------------------------- the exchange

util::Result<std::string> RequestText(const exchange::Request& request) {
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n", request.method, request.path,
                                 request.authority);
  for (const auto& [name, value] : request.headers) {
    // A line break in a field would let it write headers of its own.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return util::Fail(fmt::format("invalid header field {}", Quoted(name)));
    const std::string lower = util::ToLower(name);
    if (lower == "host" || lower == "content-length" || lower == "connection") continue;  // ours
    text += fmt::format("{}: {}\r\n", name, value);
  }
  if (request.method == "POST" || !request.body.empty()) text += fmt::format("Content-Length: {}\r\n", request.body.size());
  text += "Connection: close\r\n\r\n";
  text += request.body;
  return text;
}

struct Head {
  int status = 0;
  std::optional<std::size_t> content_length;
  bool chunked = false;
  std::string location;
};

// Applies one header line to the head; false when it is malformed.
bool ApplyHeader(std::string_view line, Head& head) {
  if (line.starts_with(' ') || line.starts_with('\t')) return true;  // an old-style continuation: nothing we read
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string name = util::ToLower(line.substr(0, colon));
  const std::string value = util::TrimSpace(line.substr(colon + 1));
  if (name == "content-length") {
    const auto length = ParseNumber<std::size_t>(value);
    if (!length || (head.content_length && *head.content_length != *length)) return false;
    head.content_length = length;
  } else if (name == "transfer-encoding") {
    head.chunked = util::ToLower(value).ends_with("chunked");
  } else if (name == "location") {
    head.location = value;
  }
  return true;
}

// Status line and headers; interim (1xx) answers are skipped.
util::Result<Head> ReadHead(AnswerReader& reader) {
  std::size_t head_bytes = 0;
  while (true) {
    Head head;
    auto status_line = reader.ReadLine(kMaxHead, "status line");
    if (!status_line) return std::unexpected(status_line.error());
    const auto status = ParseStatusLine(*status_line);
    if (!status) return util::Fail("malformed HTTP status line " + Quoted(*status_line));
    head.status = *status;
    // Interim answers count too: endless ones are no way around the bound.
    head_bytes += status_line->size();
    if (head_bytes > kMaxHead) return util::Fail(fmt::format("answer head longer than {} bytes", kMaxHead));
    while (true) {
      auto line = reader.ReadLine(kMaxHead, "header line");
      if (!line) return std::unexpected(line.error());
      if (line->empty()) break;
      head_bytes += line->size();
      if (head_bytes > kMaxHead) return util::Fail(fmt::format("answer head longer than {} bytes", kMaxHead));
      if (!ApplyHeader(*line, head)) return util::Fail("malformed HTTP header " + Quoted(*line));
    }
    if (head.status >= 200 || head.status == 101) return head;
  }
}

util::Result<std::string> ReadChunked(AnswerReader& reader) {
  std::string body;
  while (true) {
    auto line = reader.ReadLine(kMaxChunkLine, "chunk length line");
    if (!line) return std::unexpected(line.error());
    const std::string_view size_text = std::string_view(*line).substr(0, line->find(';'));
    const auto size = ParseNumber<uint64_t>(util::TrimSpace(size_text), 16);
    if (!size) return util::Fail("reading response body: malformed chunk length");
    if (*size > kMaxBody - body.size()) return util::Fail(fmt::format("answer longer than {} bytes", kMaxBody));
    if (*size == 0) break;
    if (auto read = reader.ReadExact(static_cast<std::size_t>(*size), body); !read) return std::unexpected(read.error());
    auto end = reader.ReadLine(kMaxChunkLine, "chunk end");
    if (!end) return std::unexpected(end.error());
    if (!end->empty()) return util::Fail("reading response body: malformed chunk");
  }
  // Trailers, if any, end with an empty line; they count toward the head bound.
  for (std::size_t trailer_bytes = 0;;) {
    auto line = reader.ReadLine(kMaxHead, "trailer line");
    if (!line) return std::unexpected(line.error());
    if (line->empty()) return body;
    trailer_bytes += line->size();
    if (trailer_bytes > kMaxHead) return util::Fail(fmt::format("answer trailers longer than {} bytes", kMaxHead));
  }
}

util::Result<std::string> ReadBody(AnswerReader& reader, const std::string& method, const Head& head) {
  const bool bodiless = method == "HEAD" || head.status == 204 || head.status == 304 || head.status < 200;
  if (bodiless) return std::string();
  if (head.chunked) return ReadChunked(reader);
  std::string body;
  if (head.content_length) {
    if (*head.content_length > kMaxBody) return util::Fail(fmt::format("answer longer than {} bytes", kMaxBody));
    if (auto read = reader.ReadExact(*head.content_length, body); !read) return std::unexpected(read.error());
    return body;
  }
  if (auto read = reader.ReadToClose(kMaxBody, body); !read) return std::unexpected(read.error());
  return body;
}

// The whole answer to a request of the method.
util::Result<HTTPResponse> ReadAnswer(AnswerReader& reader, const std::string& method) {
  auto head = ReadHead(reader);
  if (!head) return std::unexpected(head.error());
  auto body = ReadBody(reader, method, *head);
  if (!body) return std::unexpected(body.error());
  return HTTPResponse{head->status, std::move(*body), head->location};
}

// The same from the socket, with its deadline.
util::Result<HTTPResponse> ReadAnswer(Connection& conn, const std::string& method) {
  AnswerReader reader([&conn](std::string& into) { return conn.Receive(into); });
  return ReadAnswer(reader, method);
}

util::Result<HTTPResponse> Converse(const exchange::Request& request, Clock::time_point deadline) {
  auto text = RequestText(request);
  if (!text) return std::unexpected(text.error());
  auto fd = Connect(request, deadline);
  if (!fd) return std::unexpected(fd.error());
  Connection conn(*fd, deadline, request.limit);
  if (auto sent = conn.Send(*text); !sent) return std::unexpected(sent.error());
  return ReadAnswer(conn, request.method);
}

}  // namespace

util::Result<HTTPResponse> ReadPlainAnswer(int fd, const std::string& method, std::chrono::milliseconds limit) {
  Connection conn(fd, Clock::now() + limit, limit);
  return ReadAnswer(conn, method);
}

util::Result<HTTPResponse> ParsePlainAnswer(std::span<const std::string_view> pieces, const std::string& method) {
  std::size_t next = 0;
  AnswerReader reader([&](std::string& into) -> util::Result<bool> {
    // An empty piece is no end of the stream: a socket never reads one.
    while (next < pieces.size() && pieces[next].empty()) ++next;
    if (next == pieces.size()) return false;
    into.append(pieces[next++]);
    return true;
  });
  return ReadAnswer(reader, method);
}

util::Result<HTTPResponse> PlainExchange(const exchange::Request& request) {
  auto answer = Converse(request, Clock::now() + request.limit);
  if (!answer)
    return util::Fail(fmt::format("{} \"{}\": {}", exchange::MethodWord(request.method), request.url, answer.error().msg));
  return answer;
}

}  // namespace kv::netwk::detail
