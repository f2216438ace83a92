// The heap of a short-lived process, grown and mapped in one go.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "util/util.h"

namespace kv::util {

void PrefaultHeap(size_t bytes) {
  // Every later growth of the heap adds `bytes`, nothing is given back
  // (a short life does not need it back), and buffers below `bytes` come
  // from the heap too instead of mappings of their own.
  ::mallopt(M_TOP_PAD, static_cast<int>(bytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * bytes));
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
  // One allocation larger than the start-up heap makes it grow now; the
  // kernel then maps the new pages in one request instead of one fault each.
  // A kernel without the request (before 5.14) leaves them to fault later.
  constexpr size_t kGrowBy = 256u << 10;
  void* grow = std::malloc(kGrowBy);
  if (grow == nullptr) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(grow) & ~(page - 1);
  const auto end = reinterpret_cast<uintptr_t>(::sbrk(0));
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
  std::free(grow);
}

}  // namespace kv::util
