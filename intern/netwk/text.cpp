#include "netwk/detail.h"

namespace kv::netwk::detail {

namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> SplitAt(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}
}  // namespace

std::vector<std::string_view> SplitBlank(std::string_view text) { return SplitAt(text, ' '); }

std::vector<std::string_view> Lines(std::string_view text) {
  auto lines = SplitAt(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::vector<std::string_view> Fields(std::string_view text) { return util::SplitFields(text); }

std::string Combined(const util::RunOutput& out) { return out.out + out.err; }

}  // namespace kv::netwk::detail
