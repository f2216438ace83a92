// TailFile on a 1 MiB and a 1 GiB log side by side: the cost of the last
// lines must not depend on the file's size.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "util/util.h"

namespace {

constexpr off_t kMiB = 1 << 20;
constexpr off_t kGiB = off_t{1} << 30;

// About 100-byte log lines filling `bytes`.
std::string LogText(off_t bytes) {
  std::string text;
  text.reserve(static_cast<size_t>(bytes));
  for (int i = 0; static_cast<off_t>(text.size()) < bytes; ++i)
    text += fmt::format("2024-08-13 08:19:05.{:03d} INFO sync - peer {:06d} reachable over the mesh, rtt 12ms\n",
                        i % 1000, i);
  text.resize(static_cast<size_t>(bytes - 1));
  text += '\n';
  return text;
}

// A file of `size` bytes whose last MiB is log text; everything before it is
// a hole, so a 1 GiB file costs 1 MiB of disk.
void WriteSparseLog(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, size - kMiB) != 0 || ::lseek(fd, 0, SEEK_END) < 0) std::abort();
  const std::string text = LogText(kMiB);
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
}

class NullBuf : public std::streambuf {
  int_type overflow(int_type c) override { return c; }
};

struct Files {
  std::filesystem::path dir;
  std::string small, large;

  Files() {
    std::string templ = "/tmp/kv-bench-tail-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    dir = templ;
    small = (dir / "small.log").string();
    large = (dir / "large.log").string();
    WriteSparseLog(small, kMiB);
    WriteSparseLog(large, kGiB);
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Made on first use and removed when the program ends.
const Files& TheFiles() {
  static const Files files;
  return files;
}

void TailLast10(benchmark::State& state, const std::string& path) {
  NullBuf null_buf;
  std::ostream errors(&null_buf);
  for (auto _ : state) {
    auto lines = kv::util::TailFile(path, 10, errors);
    if (lines.size() != 9) state.SkipWithError("unexpected line count");
    benchmark::DoNotOptimize(lines);
  }
}

void BM_TailFile_1MiB(benchmark::State& state) { TailLast10(state, TheFiles().small); }
void BM_TailFile_1GiB(benchmark::State& state) { TailLast10(state, TheFiles().large); }
BENCHMARK(BM_TailFile_1MiB);
BENCHMARK(BM_TailFile_1GiB);

}  // namespace

BENCHMARK_MAIN();
