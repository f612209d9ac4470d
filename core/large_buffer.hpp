#pragma once
// Large in-memory blocks that are about to be filled whole, such as a part or an object gathered
// from a request body. The allocator maps blocks of this size directly, so each is a fresh mapping,
// and filling it faults in one 4 KiB page at a time: with the memory accounting a page fault
// carries, that was the largest cost of moving a part through memory.

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace quarn {

// The allocator settings each of our programs starts with, before any thread. Blocks of 1 MiB
// and more (upload parts, many in flight at once) are mapped on their own and go back to the
// system when freed, where the allocator's sliding threshold would keep them in its arenas after a
// burst. Up to 8 MiB free at the top of a thread's heap is kept: smaller blocks, such as the pieces
// a body is streamed in, come and go by the thousand a second, and with the default each free
// there gave the pages back and the next block faulted them in again.
void tune_allocator();

// Asks for huge pages where [p, p + n) holds them and makes every page present in one call. Either
// step may be refused (an older kernel, huge pages off); the pages then fault in as they are
// written, as without it. Blocks under 1 MiB come from the heap, mostly present already: nothing
// is done for them.
void prepare_pages(char* p, std::size_t n);

// Blocks that start on a page boundary. The C library maps a large block of its own (until it has
// freed one such block) and hands out the address 16 bytes past the mapping's start. On some
// processors the kernel's copy from the page cache is slow when the destination lies a few bytes
// further into its page than the source does: reading a file from a page-aligned offset into a
// block 8 to 24 bytes past a page boundary ran at 2 GB/s on the machine we measured, against
// 5.5-6.5 GB/s into a block on the boundary.
inline constexpr std::size_t PAGE_ALIGNMENT = 4096;

// Sets `s` to `n` bytes without clearing the ones it gains, for storage a read writes before any
// of it is used; the caller cuts off what the read did not fill.
// The operation keeps `n`, not the size it is handed: the C++ library of g++ 12 hands it the grown
// capacity instead when it allocates (30 for 16..29 bytes from an empty string).
inline void resize_for_overwrite(std::string& s, std::size_t n) {
  s.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
}

// `n` bytes on a page boundary, from the C library's own allocator with a page to spare. Its
// aligned allocation is no use here: a 4 MiB block from it was mapped afresh and faulted in at
// every allocation, 25 times the cost of a plain one that reuses freed memory.
void* allocate_page_aligned(std::size_t n);
void free_page_aligned(void* p) noexcept;

template <class T>
struct PageAlignedAllocator {
  using value_type = T;
  PageAlignedAllocator() = default;
  template <class U>
  PageAlignedAllocator(const PageAlignedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_page_aligned(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { free_page_aligned(p); }
  template <class U>
  bool operator==(const PageAlignedAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes that a file is read into whole, such as a chunk on its way out.
using PageAlignedBytes = std::vector<std::uint8_t, PageAlignedAllocator<std::uint8_t>>;

}  // namespace quarn
