#pragma once
// The native window shell: one GLFW window with an OpenGL 3.3 core context, the toolkit's GLFW and
// OpenGL3 backends, and the event loop. The loop sleeps in glfwWaitEventsTimeout until input, an
// empty event (a repaint request from a task, a theme change, a shot request) or the earliest
// repaint deadline, and draws one frame then, plus one more after input, because the toolkit
// settles a frame late. A frame whose draw lists are those the window shows is not rasterised
// again (shown_frame.hpp).

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "gui/launch/app_icon.hpp"
#include "gui/app/repaint.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

struct ShellOptions {
  std::string title = "quarn";
  int width = 1280, height = 940;        // inner size at start
  int min_width = 900, min_height = 600;  // held even where no window manager enforces it
  IconImage icon;
  // The toolkit's ini with the window geometry; none keeps nothing.
  std::optional<std::filesystem::path> ini_path;
  std::chrono::seconds save_interval{30};
  // QUARN_GUI_DEBUG_DIR: where shot requests are served.
  std::optional<std::filesystem::path> debug_dir;
};

// What the shell drives, on the UI thread.
class ShellApp {
 public:
  virtual ~ShellApp() = default;
  virtual void update(Frame& frame) = 0;
  // The frame just drawn reached the screen (its buffers were swapped).
  virtual void frame_shown() {}
  // Linear RGBA; the shell encodes it to sRGB for the clear, the framebuffer being plain 8-bit.
  virtual std::array<float, 4> clear_colour() = 0;
  // The window is closing: last words before the toolkit's state is saved.
  virtual void exit_notice() = 0;
  // Stops the application's runtime and waits for its threads; no task runs after this.
  virtual void stop_runtime() = 0;
  // How tasks ask for frames; the shell arms it with its wake-up and disarms it before GLFW goes.
  virtual const RepaintHandle& repaint() const = 0;
};

// Called once, when the window, its context and the toolkit's context exist, before the first
// frame, with the window's content scale (pixels per point).
using CreateApp = std::function<std::unique_ptr<ShellApp>(float content_scale)>;

// Runs until the window is closed; fails when the window or its OpenGL context cannot be made.
Result<void> run_shell(const ShellOptions& options, const CreateApp& create);

// sRGB encoding of a linear channel (IEC 61966-2-1), the inverse of the clear colour's decoding.
float linear_to_srgb(float linear);

}  // namespace quarn::gui
