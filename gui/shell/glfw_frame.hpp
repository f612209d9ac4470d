#pragma once
// The window's side of the Frame record: what a frame sees of the GLFW window (focus, drops, the
// desktop theme, the clipboard, the monitor, the work area, the scale) and what it asks of it
// afterwards (size, position, attention). UI thread only.

#include <string>
#include <vector>

#include "gui/shell/frame.hpp"
#include "gui/shell/window_geometry.hpp"
#include "platform/desktop_theme.hpp"

struct GLFWwindow;

namespace quarn::gui {

SystemTheme system_theme_of(platform::DesktopTheme theme);

// Refills the input half of `frame`; `dropped` is moved in and left empty. Its make_texture sets
// `texture_made` (a new texture may reuse a deleted one's name with other pixels).
void fill_frame(Frame& frame, GLFWwindow* window, platform::DesktopTheme theme, std::vector<std::string>& dropped,
                bool& texture_made);

// Carries out the frame's requests and clears them.
void apply_frame_requests(Frame& frame, GLFWwindow* window);

// Every monitor's work area, the primary first.
std::vector<WorkArea> monitor_work_areas();

}  // namespace quarn::gui
