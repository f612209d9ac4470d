#include <malloc.h>

#include "cli/shell/entry.hpp"

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // Cloud upload parts are buffers of megabytes read on the blocking pool's threads. Under the
  // allocator's sliding threshold each thread's arena kept its freed buffers resident, so the peak
  // grew with the file; mapped directly, every buffer goes back to the system when it is freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Smaller blocks, such as the pieces an upload streams from its file, come and go by the
  // thousand a second. With the default threshold each free at the top of a thread's heap gave its
  // pages back to the system, and the next piece faulted them in again.
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
  return quarn::cli::quarn_main(argc, argv);
}
