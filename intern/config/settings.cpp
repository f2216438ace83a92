#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "util/util.h"

namespace kv::config {

std::string SettingOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

namespace {

bool IsVariableName(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  return std::ranges::all_of(name, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// A value between matching quotes loses them; inside double quotes a
// backslash keeps the next character as it is.
std::string Unquoted(std::string_view value) {
  if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') || value.back() != value.front())
    return std::string(value);
  const char quote = value.front();
  value = value.substr(1, value.size() - 2);
  if (quote == '\'') return std::string(value);
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

// A base URL is kept as scheme and host without a trailing "/".
std::string WithoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}
}  // namespace

const Settings& GetSettings() {
  static const Settings settings{
      .config_server = WithoutTrailingSlash(SettingOr("KALVESTA_CONFIG_SERVER", kDefaultConfigServer)),
  };
  return settings;
}

std::vector<std::pair<std::string, std::string>> ParseSettingsFile(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> settings;
  for (std::string_view line : util::Split(text, '\n')) {
    const std::string trimmed = util::TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') continue;
    const size_t eq = trimmed.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = util::TrimSpace(std::string_view(trimmed).substr(0, eq));
    if (!IsVariableName(name)) continue;
    settings.emplace_back(name, Unquoted(util::TrimSpace(std::string_view(trimmed).substr(eq + 1))));
  }
  return settings;
}

void LoadSettingsFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::ifstream in(path);
    if (!in) continue;  // missing, or not readable to this user
    std::stringstream text;
    text << in.rdbuf();
    for (const auto& [name, value] : ParseSettingsFile(text.str())) ::setenv(name.c_str(), value.c_str(), 0);
  }
}

}  // namespace kv::config
