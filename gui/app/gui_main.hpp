#pragma once

namespace quarn::gui {

// The GUI's whole life: launch checks, the window and its frames until closed. Returns the exit status.
int gui_main(int argc, char** argv);

}  // namespace quarn::gui
