// Helpers of the logging tests: a local zone that is not UTC, temp folders,
// file reading and gzip reading.
#pragma once

#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kv::logging::testing {

// UTC+05:30 with no daylight saving: a mix-up of local time and UTC shows.
class LocalZoneEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "KVT-5:30", 1);
    ::tzset();
  }
};

using kv::testing::Mode;
using kv::testing::ReadText;
using kv::testing::TempDir;
using kv::testing::WriteText;

inline std::string Gunzip(const std::filesystem::path& path) {
  gzFile gz = ::gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<cannot open " + path.string() + ">";
  std::string out;
  char buf[4096];
  int n;
  while ((n = ::gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::gzclose(gz);
  return out;
}

inline unsigned CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kv::logging::testing
