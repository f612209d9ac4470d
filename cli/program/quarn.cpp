#include <malloc.h>

#include "cli/shell/entry.hpp"

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // Cloud upload parts are buffers of megabytes read on the blocking pool's threads. Under the
  // allocator's sliding threshold each thread's arena kept its freed buffers resident, so the peak
  // grew with the file; mapped directly, every buffer goes back to the system when it is freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  return quarn::cli::quarn_main(argc, argv);
}
