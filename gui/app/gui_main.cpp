#include "gui/app/gui_main.hpp"

namespace quarn::gui {

int gui_main(int, char**) { return 0; }

}  // namespace quarn::gui
