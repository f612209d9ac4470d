/*
 * Tunes the allocator first, then returns gui_main's result as exit code.
 */
#include "core/large_buffer.hpp"
#include "gui/app/gui_main.hpp"

int main(int argc, char** argv) {
  quarn::tune_allocator();
  return quarn::gui::gui_main(argc, argv);
}
