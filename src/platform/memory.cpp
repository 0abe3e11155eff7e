/*
 * Gives the kernel madvise hints for large buffers: huge pages for the whole 2 MiB pages inside a
 * range, and pre-faulting where MADV_POPULATE_WRITE exists; both ignore madvise's result.
 */
#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace plintera::platform {

void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Only whole huge pages qualify: begin rounds up, end rounds down; e.g. begin 0x300000, size
  // 0x400000 gives first 0x400000 and last 0x600000, one 2 MiB page.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (first < last) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

void populate_pages(void* data, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start, so begin rounds down to its page; end may stay unaligned.
  const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(data) + size;
  if (size == 0 || end <= begin) return;
#ifdef MADV_POPULATE_WRITE
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

}  // namespace plintera::platform
