#include "core/large_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace quarn {

void prepare_pages(char* p, std::size_t n) {
  if (n < (1 << 20)) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) / page * page;
  constexpr std::uintptr_t huge = 2 << 20;
  const auto huge_begin = (begin + huge - 1) / huge * huge;
  const auto huge_end = end / huge * huge;
  if (huge_end > huge_begin) (void)::madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace quarn
