// The template function table: pure text functions, and the values that
// stand for calls in a logic-less template.
#include <cctype>
#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/config.h"
#include "handlers/handlers.h"
#include "util/util.h"

namespace kv::handlers {
namespace {

bool IsWordChar(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// The byte length of the first n characters (UTF-8 sequences; a byte that
// starts none counts as one character).
size_t PrefixBytes(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t count = 0; count < n && pos < text.size(); ++count) {
    char32_t cp = 0;
    const size_t len = util::DecodeUtf8(text, pos, cp);
    pos += len == 0 ? 1 : len;
  }
  return pos;
}

// The map under `name` in view, made when missing.
mstch::map& FuncValues(mstch::map& view, const std::string& name) {
  mstch::node& node = view[name];
  if (boost::get<mstch::map>(&node) == nullptr) node = mstch::map{};
  return boost::get<mstch::map>(node);
}

}  // namespace

std::string Abbrev(int n, std::string_view text) {
  if (n < 0) n = 0;
  const size_t width = static_cast<size_t>(n);
  if (PrefixBytes(text, width) == text.size()) return std::string(text);
  if (width < 4) return std::string(text.substr(0, PrefixBytes(text, width)));
  return std::string(text.substr(0, PrefixBytes(text, width - 3))) + "...";
}

std::string Title(std::string_view text) {
  std::string out(text);
  bool word_start = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (word_start && u < 0x80) c = static_cast<char>(std::toupper(u));
    word_start = !IsWordChar(u);
  }
  return out;
}

std::string SafeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string SafeURL(std::string_view text) { return elib::QueryEscape(text); }

bool HasRole(std::string_view roles, std::string_view role) { return roles.find(role) != std::string_view::npos; }

int Year() { return static_cast<int>(util::Time::Now().ToCivil().year); }

std::string Cache() { return config::Build(); }

mstch::map newFuncMap() {
  return mstch::map{
      {"year", mstch::lambda{[]() -> mstch::node { return Year(); }}},
      {"cache", mstch::lambda{[]() -> mstch::node { return Cache(); }}},
  };
}

void AddTimeFuncs(mstch::map& view, const std::string& field, const util::Time& t) {
  FuncValues(view, "timeago")[field] = util::Timeago(t);
  FuncValues(view, "date")[field] = util::FormatDate(t);
  FuncValues(view, "recent")[field] = util::Recent(t);
}

}  // namespace kv::handlers
