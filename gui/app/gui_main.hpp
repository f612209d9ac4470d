#pragma once

#include <functional>

namespace quarn::gui {

class GuiApp;

// What a test program puts around the real application: `created` once, before the first frame;
// `before_frame` at the start of each frame; `shown` after each frame that reached the screen (its
// buffers swapped). All on the UI thread; unset members do nothing.
struct GuiHooks {
  std::function<void(GuiApp&)> created, before_frame, shown;
};

// The GUI's whole life: launch checks, the window and its frames until closed. Returns the exit status.
int gui_main(int argc, char** argv, GuiHooks hooks = {});

}  // namespace quarn::gui
