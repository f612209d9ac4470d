// quarn_signal: the hub server program.
#include <malloc.h>

#include "signal-server/main.hpp"

int main(int argc, char** argv) {
  // Upload parts are megabytes each and many are in flight at once: with a fixed threshold each
  // goes back to the system when freed, where the allocator's sliding one would keep them in
  // its arenas after a burst of uploads.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Smaller blocks, such as the pieces a body is read in and a QUIC stream's receive blocks, come
  // and go by the thousand a second. With the default threshold each free at the top of a
  // thread's heap gave its pages back to the system, and the next block faulted them in again.
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  return quarn::hub::hub_program(argc, argv);
}
