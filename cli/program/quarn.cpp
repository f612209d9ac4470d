/*
 * Tunes the allocator, then returns quarn_main's result as the exit status.
 */
#include "cli/shell/entry.hpp"
#include "core/large_buffer.hpp"

int main(int argc, char** argv) {
  quarn::tune_allocator();
  return quarn::cli::quarn_main(argc, argv);
}
