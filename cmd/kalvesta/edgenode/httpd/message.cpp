// Requests and responses: field and header look-ups, URL decoding.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/httpd.h"
#include "util/util.h"

namespace kv::httpd {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class Map>
std::string First(const Map& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::ranges::lexicographical_compare(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::string DecodeURL(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;  // a stray "%" stays as it is
    }
  }
  return out;
}

void ParseFields(std::string_view text, ParamMap& params) {
  for (std::string_view pair : util::Split(text, '&')) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    params.emplace(DecodeURL(pair.substr(0, eq), true), DecodeURL(value, true));
  }
}

bool Request::HasParam(std::string_view name) const { return params.find(std::string(name)) != params.end(); }

std::string Request::Param(std::string_view name) const { return First(params, std::string(name)); }

std::vector<std::string> Request::ParamValues(std::string_view name) const {
  std::vector<std::string> values;
  const auto [begin, end] = params.equal_range(std::string(name));
  for (auto it = begin; it != end; ++it) values.push_back(it->second);
  return values;
}

std::string Request::Header(std::string_view name) const { return First(headers, name); }

void Response::SetContent(std::string content, std::string_view content_type) {
  body = std::move(content);
  SetHeader("Content-Type", std::string(content_type));
}

void Response::SetHeader(std::string_view name, std::string value) {
  headers.erase(std::string(name));
  headers.emplace(std::string(name), std::move(value));
}

void Response::AddHeader(std::string_view name, std::string value) { headers.emplace(std::string(name), std::move(value)); }

void Response::Redirect(std::string_view location, int redirect_status) {
  status = redirect_status;
  SetHeader("Location", std::string(location));
}

std::string Response::Header(std::string_view name) const { return First(headers, name); }

void Response::Stream(std::string_view content_type, StreamProducer produce) {
  SetHeader("Content-Type", std::string(content_type));
  stream = std::move(produce);
}

}  // namespace kv::httpd
