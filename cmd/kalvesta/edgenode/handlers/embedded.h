// Files built into the program (embed.cmake): the site's page templates and
// its static assets.
#pragma once

#include <span>
#include <string_view>

namespace kv::embedded {

struct File {
  std::string_view path;   // relative to the embedded folder, "css/site.css"
  std::string_view bytes;
};

// In path order.
std::span<const File> Templates();
std::span<const File> Assets();

}  // namespace kv::embedded
