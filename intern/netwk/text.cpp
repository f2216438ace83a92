#include "netwk/detail.h"

namespace kv::netwk::detail {


std::vector<std::string_view> SplitBlank(std::string_view text) { return util::Split(text, ' '); }

std::vector<std::string_view> Lines(std::string_view text) {
  auto lines = util::Split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::vector<std::string_view> Fields(std::string_view text) { return util::SplitFields(text); }

std::string Combined(const util::RunOutput& out) { return out.out + out.err; }

std::string Quoted(std::string_view line) {
  constexpr std::size_t kShown = 64;
  return "\"" + std::string(line.substr(0, kShown)) + (line.size() > kShown ? "...\"" : "\"");
}

}  // namespace kv::netwk::detail
