#include "scan/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace quorvel {

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// What the heap grows by, and keeps, at least.
constexpr std::size_t kStretch = 32 * kMiB;
constexpr std::uintptr_t kHugePage = 2 * kMiB;

}  // namespace

// A crawl frees and takes a buffer of a page's size for every page while its sets grow,
// and glibc's defaults give freed memory back to the kernel and map it in again. On
// virtual machines each page fault costs microseconds (10 us on the machine this was
// measured on, and about 3,000 faults for 529 pages of Python's documentation). So
// buffers of any size a page may have come from the heap, freed memory stays there,
// the heap grows a stretch at a time, and the first stretch asks for transparent huge
// pages, which the kernel then maps 2 MiB at a fault where its settings allow.
void tune_heap_for_scans() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kStretch));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kStretch));
  mallopt(M_TOP_PAD, static_cast<int>(kStretch));
  void* const end = sbrk(0);
  if (end == reinterpret_cast<void*>(-1)) return;
  const auto before = reinterpret_cast<std::uintptr_t>(end);
  // Grows the heap by the stretch now, without touching it, so that it can be marked
  // (volatile: a compiler may drop a malloc whose memory is never used).
  void* volatile probe = std::malloc(kMiB);
  std::free(probe);
  const auto after = reinterpret_cast<std::uintptr_t>(sbrk(0));
  const std::uintptr_t begin = (before + kHugePage - 1) & ~(kHugePage - 1);
  if (after <= begin) return;
  madvise(reinterpret_cast<void*>(begin), after - begin, MADV_HUGEPAGE);
}

}  // namespace quorvel
