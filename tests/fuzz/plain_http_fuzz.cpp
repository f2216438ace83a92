// The plain HTTP client's reading of an answer (status line, headers, a
// body by length, in chunks or to the end of the stream), as a peer or an
// internet probe target may send it. The input also chooses how the answer
// arrives, in pieces; however the bytes are cut, the outcome is the one of
// the answer read whole. The pieces are read from memory and, when the
// input asks, from a packet socket pair too, where each read of the client
// returns exactly one piece.
//
// Input: [shape] [count] [count piece lengths] [answer]. The shape's value
// modulo 3 picks the method (GET, POST, HEAD), its high bit the socket
// pair; the answer's bytes after the listed pieces arrive as one last piece.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "netwk/detail.h"

namespace {

using namespace kv;
using namespace std::chrono_literals;

// Answers larger than one read of the client stay out: a packet longer than
// the read would be cut, which a stream never does.
constexpr size_t kMaxAnswer = 60 * 1024;
constexpr size_t kMaxPieces = 16;
constexpr const char* kMethods[] = {"GET", "POST", "HEAD"};

struct Outcome {
  bool ok = false;
  int status = 0;
  std::string body, location, error;
  bool operator==(const Outcome&) const = default;
};

Outcome Of(const util::Result<netwk::HTTPResponse>& answer) {
  if (!answer) return Outcome{.error = answer.error().msg};
  return Outcome{.ok = true, .status = answer->status, .body = answer->body, .location = answer->location};
}

// The answer sent piece by piece into one end of a socket pair, then the
// end of the stream, and read from the other end by the client. Nothing
// when the socket pair cannot hold it all.
std::optional<Outcome> ReadFromSocket(const std::vector<std::string_view>& pieces, const std::string& method) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
  util::UniqueFd writer(ends[1]);
  for (std::string_view piece : pieces) {
    if (::send(writer.get(), piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) {
      ::close(ends[0]);
      return std::nullopt;
    }
  }
  ::shutdown(writer.get(), SHUT_WR);
  return Of(netwk::detail::ReadPlainAnswer(ends[0], method, 2s));  // takes the reading end
}

std::string Describe(const Outcome& o) {
  return o.ok ? "status " + std::to_string(o.status) + ", body of " + std::to_string(o.body.size()) +
                    " bytes, location \"" + o.location + "\""
              : "error: " + o.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (fuzz::QuietLogs(), true);
  (void)ready;
  fuzz::Input in(data, size);
  const uint8_t shape = in.Byte();
  const std::string method = kMethods[(shape & 0x7f) % std::size(kMethods)];
  const bool through_socket = (shape & 0x80) != 0;  // slower: a socket pair and a buffer per read
  const size_t count = in.Byte() % (kMaxPieces + 1);
  std::vector<size_t> lengths;
  for (size_t i = 0; i < count; ++i) lengths.push_back(in.Byte());
  const std::string_view answer = in.Rest();
  if (answer.empty() || answer.size() > kMaxAnswer) return 0;

  // A zero length would be an empty record, which reads as the end of the stream.
  std::vector<std::string_view> pieces;
  std::string_view rest = answer;
  for (size_t length : lengths) {
    if (length == 0 || rest.empty()) continue;
    pieces.push_back(rest.substr(0, length));
    rest.remove_prefix(pieces.back().size());
  }
  if (!rest.empty()) pieces.push_back(rest);

  const std::string_view all[] = {answer};
  const Outcome whole = Of(netwk::detail::ParsePlainAnswer(all, method));
  const Outcome cut = Of(netwk::detail::ParsePlainAnswer(pieces, method));
  const auto describe_cut = [&](const Outcome& o) {
    return "whole: " + Describe(whole) + "; in " + std::to_string(pieces.size()) + " pieces: " + Describe(o);
  };
  fuzz::Check(cut == whole, "an answer reads the same however its bytes arrive", describe_cut(cut));
  if (!through_socket) return 0;
  if (const auto from_socket = ReadFromSocket(pieces, method))
    fuzz::Check(*from_socket == whole, "an answer reads the same from a socket", describe_cut(*from_socket));
  return 0;
}
