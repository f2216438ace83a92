// Helpers shared by the module's sources; not part of its face.
#pragma once

#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "netwk/exchange.h"
#include "netwk/netwk.h"
#include "util/util.h"

namespace kv::netwk::detail {

// Pieces between single blanks; "a  b" gives "a", "", "b".
std::vector<std::string_view> SplitBlank(std::string_view text);
// Words between runs of white space; never an empty word.
std::vector<std::string_view> Fields(std::string_view text);
// Lines without their line feeds; a last line without one is kept.
std::vector<std::string_view> Lines(std::string_view text);

// A received line for an error text, quoted and cut short: it comes from
// the network.
std::string Quoted(std::string_view line);
// The whole text as a number in the base; nothing for an empty text, other
// characters or an overflow.
template <class T>
std::optional<T> ParseNumber(std::string_view text, int base = 10) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Standard output and error of a finished command, in that order.
std::string Combined(const util::RunOutput& out);

// One exchange over plain HTTP/1.1 (http:// only), within request.limit.
util::Result<HTTPResponse> PlainExchange(const exchange::Request& request);
// PlainExchange's reading half on a connected socket, which it takes over:
// the answer to a request of the method, within limit. Tests and the fuzz
// target feed it an answer in pieces of their choosing.
util::Result<HTTPResponse> ReadPlainAnswer(int fd, const std::string& method, std::chrono::milliseconds limit);
// The same reading on bytes in memory: the answer delivered as `pieces`, one
// after another as a socket would hand them over (empty ones are skipped),
// the stream ending after the last. Pure: no socket, no clock. The result
// never depends on where the pieces are cut.
util::Result<HTTPResponse> ParsePlainAnswer(std::span<const std::string_view> pieces, const std::string& method);

}  // namespace kv::netwk::detail
