// A short-lived process's heap, mapped at once: touching its first MiB of
// allocations then costs (next to) no page faults, where it costs one per page
// without. Each case runs in a child, as the heap settings are process-wide.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "util/util.h"

namespace kv::util {
namespace {

long MinorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The page faults of allocating and writing 1 MiB in pieces of 4 KiB and of
// one 300 KiB buffer (a configuration file's size), in a fresh child.
long FaultsOfOneMiB(bool prefault) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    if (prefault) PrefaultHeap(2u << 20);
    const long before = MinorFaults();
    std::vector<std::unique_ptr<char[]>> pieces;
    for (int i = 0; i < 256; ++i) {
      pieces.emplace_back(new char[4096]);
      std::memset(pieces.back().get(), i, 4096);
    }
    auto file = std::make_unique<char[]>(300u << 10);
    std::memset(file.get(), 1, 300u << 10);
    const long faults = MinorFaults() - before;
    (void)!::write(pipe_fds[1], &faults, sizeof faults);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  long faults = -1;
  if (::read(pipe_fds[0], &faults, sizeof faults) != static_cast<ssize_t>(sizeof faults)) faults = -1;
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return faults;
}

TEST(PrefaultHeapTest, FirstMebibyteOfAllocationsNeedsNoPageFaults) {
  const long without = FaultsOfOneMiB(false);
  const long with = FaultsOfOneMiB(true);
  ASSERT_GE(without, 0);
  ASSERT_GE(with, 0);
  EXPECT_GT(without, 256) << "one fault per page written at least";
  EXPECT_LT(with, 16) << "the pages were mapped in advance";
}

}  // namespace
}  // namespace kv::util
