#include "core/large_buffer.hpp"
#include "webd/shell/daemon_main.hpp"

int main(int argc, char** argv) {
  quarn::tune_allocator();
  return quarn::webd::daemon_main(argc, argv);
}
