#pragma once
// What a frame may ask of the window: focus, dropped files, the desktop theme, attention,
// the clipboard, the work area and the content scale, over GLFW. Lives on the UI thread.

#include <string>
#include <vector>

#include "gui/shell/window_geometry.hpp"
#include "platform/desktop_theme.hpp"

struct GLFWwindow;

namespace quarn::gui {

class GlfwFrame {
 public:
  GlfwFrame(GLFWwindow* window, const platform::DesktopThemeWatcher* theme) : window_(window), theme_(theme) {}

  bool focused() const;
  // The paths dropped on the window since the last call, in the order they came.
  std::vector<std::string> take_dropped_files();
  platform::DesktopTheme theme() const;
  // Asks the desktop to draw the user's eye to the window (a taskbar flash).
  void request_attention();
  std::string clipboard_text() const;
  void set_clipboard_text(const std::string& text);
  // The work area of the monitor the window is on (the primary one when it is on none).
  WorkArea work_area() const;
  // Content scale (physical pixels per point) of the window's monitor.
  float scale() const;
  void set_window_geometry(const WindowGeometry& g);

  // The shell's side: files the drop callback received.
  void add_dropped(std::vector<std::string> paths);

 private:
  GLFWwindow* window_;
  const platform::DesktopThemeWatcher* theme_;
  std::vector<std::string> dropped_;
};

// Every monitor's work area, the primary first.
std::vector<WorkArea> monitor_work_areas();

}  // namespace quarn::gui
