// Text and list helpers: trimming, casing, short forms, sizes, JSON printing.
#include <locale.h>

#include <cstdio>
#include <cwctype>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "util/util.h"

namespace kv::util {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Case mapping by the Unicode tables whatever the process locale is: the
// plain "C" locale maps ASCII letters only.
locale_t UnicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

wint_t MapCase(wint_t c, bool upper) {
  if (const locale_t loc = UnicodeLocale(); loc != locale_t{})
    return upper ? towupper_l(c, loc) : towlower_l(c, loc);
  return upper ? std::towupper(c) : std::towlower(c);
}

// Maps the case of the characters of s; with first_only, only the first
// character is mapped and the rest is copied.
std::string MapText(std::string_view s, bool upper, bool first_only) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = 0;
    const size_t len = DecodeUtf8(s, pos, cp);
    if (len == 0) {
      out += s[pos++];
    } else {
      AppendUtf8(out, static_cast<char32_t>(MapCase(static_cast<wint_t>(cp), upper)));
      pos += len;
    }
    if (first_only) {
      out.append(s.substr(pos));
      break;
    }
  }
  return out;
}

}  // namespace

size_t DecodeUtf8(std::string_view s, size_t pos, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  size_t len = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMinForLen[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLen[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < s.size()) {
    while (pos < s.size() && IsSpace(s[pos])) ++pos;
    const size_t start = pos;
    while (pos < s.size() && !IsSpace(s[pos])) ++pos;
    if (pos > start) words.push_back(s.substr(start, pos - start));
  }
  return words;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep, start)) {
    pieces.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  pieces.push_back(s.substr(start));
  return pieces;
}

std::string TrimSpace(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end && IsSpace(s[begin])) ++begin;
  while (end > begin && IsSpace(s[end - 1])) --end;
  return std::string(s.substr(begin, end - begin));
}

std::string ToLower(std::string_view s) { return MapText(s, false, false); }

std::string Ellipsis(std::string_view text, int width) {
  std::string trimmed = TrimSpace(text);
  if (width < 0) width = 0;
  if (static_cast<size_t>(width) >= trimmed.size()) return trimmed;
  // Too narrow for "...": a plain cut keeps the result within width bytes.
  if (width < 3) return trimmed.substr(0, static_cast<size_t>(width));
  return TrimSpace(std::string_view(trimmed).substr(0, static_cast<size_t>(width - 3))) + "...";
}

std::string NameCase(std::string_view text) {
  const std::string lower = ToLower(text);
  std::string out;
  for (std::string_view word : SplitFields(lower)) {
    if (!out.empty()) out += ' ';
    out += MapText(word, true, true);
  }
  return out;
}

std::string IntsToCSV(const std::vector<int>& values) { return fmt::format("{}", fmt::join(values, ",")); }

bool IsInSlice(std::string_view text, const std::vector<std::string>& list) {
  for (const auto& item : list)
    if (item == text) return true;
  return false;
}

bool ErrorMatch(const Error& err, const std::vector<std::string>& words) {
  const std::string msg = ToLower(err.msg);
  for (const auto& word : words)
    if (msg.find(ToLower(word)) != std::string::npos) return true;
  return false;
}

Result<bool> YesNoToBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"y", "yes", "true", "on", "1", "enable", "enabled", "active"};
  static constexpr std::string_view kFalse[] = {"n",  "no",      "false",    "off",
                                                "0", "disable", "disabled", "inactive"};
  const std::string word = TrimSpace(ToLower(text));
  for (auto w : kTrue)
    if (word == w) return true;
  for (auto w : kFalse)
    if (word == w) return false;
  return Fail(fmt::format("invalid input: {}", text));
}

std::string FormatK(int64_t n) {
  static constexpr const char* kUnits[] = {"", "K", "M", "G", "T"};
  // The unit index is found with integers: log(n)/log(1024) in floating point
  // can land just below a whole number at exact powers of 1024. Values of
  // 1024^5 and above stay in "T"; zero and negative values show with no unit.
  size_t index = 0;
  double divisor = 1;
  for (int64_t step = 1024; index + 1 < std::size(kUnits) && n >= step; step *= 1024) {
    ++index;
    divisor *= 1024;
  }
  return fmt::format("{:.1f}{}\n", static_cast<double>(n) / divisor, kUnits[index]);
}

Status Pprint(const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace kv::util
