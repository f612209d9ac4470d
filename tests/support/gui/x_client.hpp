#pragma once
// A connection of the test's own to its X server, with the server's cookie.

#include "tests/support/gui/xvfb_display.hpp"

struct _XDisplay;

namespace quarn::testing {

// Xlib's connection to `display`, or null; the caller closes it with XCloseDisplay.
_XDisplay* open_x_client(const XvfbDisplay& display);

}  // namespace quarn::testing
