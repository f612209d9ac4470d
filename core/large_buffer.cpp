/*
 * Sets glibc's malloc thresholds, readies the pages of big blocks, and cuts page-aligned blocks
 * out of plain malloc ones, whose own pointer is stored just below the aligned address for the
 * matching free.
 */
#include "core/large_buffer.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace quarn {

void tune_allocator() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

void prepare_pages(char* p, std::size_t n) {
  if (n < (1 << 20)) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Rounded inwards, so pages shared with neighbouring memory are left alone: with 4096-byte
  // pages, p = 0x1010 begins at 0x2000.
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) / page * page;
  constexpr std::uintptr_t huge = 2 << 20;
  const auto huge_begin = (begin + huge - 1) / huge * huge;
  const auto huge_end = end / huge * huge;
  // Comes before the populate call, as the advice must be in place when the pages are faulted in.
  if (huge_end > huge_begin) (void)::madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

void* allocate_page_aligned(std::size_t n) {
  // Room for the page's worth of slack and for the start of the block, kept just below the address
  // handed out.
  constexpr std::size_t extra = PAGE_ALIGNMENT + sizeof(void*);
  if (n > SIZE_MAX - extra) throw std::bad_alloc();
  void* raw = std::malloc(n + extra);
  if (raw == nullptr) throw std::bad_alloc();
  // With 8-byte pointers, raw = 0x10010 gives 0x11000; the gap is 8 to 4103 bytes, so the stored
  // pointer fits and extra covers it.
  const auto at = (reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*) + PAGE_ALIGNMENT - 1) & ~(PAGE_ALIGNMENT - 1);
  reinterpret_cast<void**>(at)[-1] = raw;
  return reinterpret_cast<void*>(at);
}

void free_page_aligned(void* p) noexcept {
  if (p != nullptr) std::free(static_cast<void**>(p)[-1]);
}

}  // namespace quarn
