#include <cstdlib>

#include "config/config.h"

namespace kv::config {

std::string SettingOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

namespace {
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

}  // namespace kv::config
