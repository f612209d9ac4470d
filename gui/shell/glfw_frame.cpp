#include "gui/shell/glfw_frame.hpp"

#include <GLFW/glfw3.h>

#include <utility>

namespace quarn::gui {

bool GlfwFrame::focused() const { return glfwGetWindowAttrib(window_, GLFW_FOCUSED) != 0; }

std::vector<std::string> GlfwFrame::take_dropped_files() { return std::exchange(dropped_, {}); }

void GlfwFrame::add_dropped(std::vector<std::string> paths) {
  for (auto& p : paths) dropped_.push_back(std::move(p));
}

platform::DesktopTheme GlfwFrame::theme() const {
  return theme_ ? theme_->current() : platform::DesktopTheme::Unknown;
}

void GlfwFrame::request_attention() { glfwRequestWindowAttention(window_); }

std::string GlfwFrame::clipboard_text() const {
  const char* text = glfwGetClipboardString(window_);
  return text ? std::string(text) : std::string();
}

void GlfwFrame::set_clipboard_text(const std::string& text) { glfwSetClipboardString(window_, text.c_str()); }

std::vector<WorkArea> monitor_work_areas() {
  std::vector<WorkArea> out;
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  for (int i = 0; i < count; ++i) {
    WorkArea a;
    glfwGetMonitorWorkarea(monitors[i], &a.x, &a.y, &a.width, &a.height);
    if (a.width > 0 && a.height > 0) out.push_back(a);
  }
  return out;
}

WorkArea GlfwFrame::work_area() const {
  int wx = 0, wy = 0, ww = 0, wh = 0;
  glfwGetWindowPos(window_, &wx, &wy);
  glfwGetWindowSize(window_, &ww, &wh);
  const auto areas = monitor_work_areas();
  if (areas.empty()) return WorkArea{0, 0, ww, wh};
  const int cx = wx + ww / 2, cy = wy + wh / 2;
  for (const auto& a : areas)
    if (cx >= a.x && cy >= a.y && cx < a.x + a.width && cy < a.y + a.height) return a;
  return areas.front();
}

float GlfwFrame::scale() const {
  float sx = 1.0f, sy = 1.0f;
  glfwGetWindowContentScale(window_, &sx, &sy);
  return sx > 0.0f ? sx : 1.0f;
}

void GlfwFrame::set_window_geometry(const WindowGeometry& g) {
  glfwSetWindowPos(window_, g.x, g.y);
  glfwSetWindowSize(window_, g.width, g.height);
}

}  // namespace quarn::gui
