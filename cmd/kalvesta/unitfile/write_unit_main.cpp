// Writes the unit of the packages: kv_write_unit EXECUTABLE Client|EdgeNode OUT.
#include <cstdio>
#include <fstream>
#include <string_view>

#include "unitfile/unitfile.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: kv_write_unit EXECUTABLE Client|EdgeNode OUT\n", stderr);
    return 2;
  }
  const std::string_view kind_word = argv[2];
  const auto kind = kind_word == "EdgeNode" ? kv::unitfile::NodeKind::EdgeNode : kv::unitfile::NodeKind::Client;
  std::ofstream out(argv[3], std::ios::trunc);
  out << kv::unitfile::RenderUnit(argv[1], kind);
  return out.flush() ? 0 : 1;
}
