// quarn_signal: the hub server program.
#include "core/large_buffer.hpp"
#include "signal-server/hub/main.hpp"

int main(int argc, char** argv) {
  quarn::tune_allocator();
  return quarn::hub::hub_program(argc, argv);
}
