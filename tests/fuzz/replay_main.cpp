// Feeds every file of the folders (or the files) named on the command line
// to the fuzz target once, so that CTest replays each corpus and every known
// reproducer on every run, built with the normal compiler and no engine.
//
// The process runs under an address-space cap (1 GiB; --memory-mb=N), so an
// input that makes a parser hold far more than it read fails here as it
// would fail the engine's memory limit.
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kDefaultMemoryMB = 1024;

bool CapMemory(uint64_t megabytes) {
  const rlimit cap{megabytes << 20, megabytes << 20};
  if (::setrlimit(RLIMIT_AS, &cap) == 0) return true;
  std::perror("setrlimit");
  return false;
}

// The files to run, folders expanded in name order so runs repeat exactly.
bool Collect(const fs::path& arg, std::vector<fs::path>& files) {
  std::error_code ec;
  if (fs::is_regular_file(arg, ec)) {
    files.push_back(arg);
    return true;
  }
  if (!fs::is_directory(arg, ec)) {
    std::fprintf(stderr, "replay: no such file or folder: %s\n", arg.c_str());
    return false;
  }
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(arg, ec))
    if (entry.is_regular_file()) found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  files.insert(files.end(), found.begin(), found.end());
  return !ec;
}

bool Replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
    return false;
  }
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Named first: a crash ends the process, and the last name printed is its input.
  std::fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());  // its own block, exactly sized
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t memory_mb = kDefaultMemoryMB;
  std::vector<fs::path> files;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--memory-mb=")) {
      memory_mb = std::strtoull(argv[i] + 12, nullptr, 10);
      continue;
    }
    ok = Collect(argv[i], files) && ok;
  }
  if (!ok || files.empty()) {
    std::fprintf(stderr, "usage: %s [--memory-mb=N] FOLDER|FILE...\n", argv[0]);
    return 2;
  }
  if (memory_mb > 0 && !CapMemory(memory_mb)) return 2;
  for (const fs::path& file : files)
    if (!Replay(file)) return 1;
  std::fprintf(stderr, "replay: %zu inputs, no failure\n", files.size());
  return 0;
}
