#pragma once
// Large in-memory blocks that are about to be filled whole, such as a part or an object gathered
// from a request body. The allocator maps blocks of this size directly, so each is a fresh mapping,
// and filling it faults in one 4 KiB page at a time: with the memory accounting a page fault
// carries, that was the largest cost of moving a part through memory.

#include <cstddef>

namespace quarn {

// Asks for huge pages where [p, p + n) holds them and makes every page present in one call. Either
// step may be refused (an older kernel, huge pages off); the pages then fault in as they are
// written, as without it. Blocks under 1 MiB come from the heap, mostly present already: nothing
// is done for them.
void prepare_pages(char* p, std::size_t n);

}  // namespace quarn
