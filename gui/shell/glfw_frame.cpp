/*
 * Translates between GLFW and the Frame record. fill_frame runs before a frame is built: it copies
 * the window's state into the frame and installs callbacks for the clipboard and textures.
 * apply_frame_requests runs afterwards, turns the frame's wishes into GLFW calls and clears them.
 * The callbacks keep the window pointer and a reference to the caller's flag, so both must outlive
 * their use, and the texture ones need the window's OpenGL context to be current.
 */
#include "gui/shell/glfw_frame.hpp"

#include <GLFW/glfw3.h>
#include <GL/gl.h>

#include <cmath>
#include <utility>

namespace quarn::gui {
namespace {

// The monitor holding the window's centre, else the primary one.
GLFWmonitor* monitor_of(GLFWwindow* window) {
  int wx = 0, wy = 0, ww = 0, wh = 0;
  glfwGetWindowPos(window, &wx, &wy);
  glfwGetWindowSize(window, &ww, &wh);
  const int cx = wx + ww / 2, cy = wy + wh / 2;
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  for (int i = 0; i < count; ++i) {
    int mx = 0, my = 0;
    glfwGetMonitorPos(monitors[i], &mx, &my);
    const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
    // The far edges are exclusive, so side-by-side monitors never both match. A window at x 1800,
    // 400 wide, has its centre at 2000 and belongs to a monitor that starts at 1920, not to the
    // one that ends there.
    if (mode && cx >= mx && cy >= my && cx < mx + mode->width && cy < my + mode->height) return monitors[i];
  }
  return glfwGetPrimaryMonitor();
}

}  // namespace

SystemTheme system_theme_of(platform::DesktopTheme theme) {
  switch (theme) {
    case platform::DesktopTheme::Dark:
      return SystemTheme::Dark;
    case platform::DesktopTheme::Light:
      return SystemTheme::Light;
    case platform::DesktopTheme::Unknown:
      break;
  }
  return SystemTheme::Unknown;
}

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

void fill_frame(Frame& frame, GLFWwindow* window, platform::DesktopTheme theme, std::vector<std::string>& dropped,
                bool& texture_made) {
  frame.focused = glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0;
  // The exchange empties the caller's list, so a dropped path is seen by one frame only.
  frame.dropped_paths = std::exchange(dropped, {});
  frame.files_hovered = false;  // GLFW 3.3 reports no drag over the window
  frame.system_theme = system_theme_of(theme);

  // The caller reuses one Frame, so values from an earlier monitor must not linger when GLFW
  // reports none now.
  frame.monitor_size.reset();
  frame.work_area.reset();
  if (GLFWmonitor* monitor = monitor_of(window)) {
    if (const GLFWvidmode* mode = glfwGetVideoMode(monitor))
      frame.monitor_size = ScreenSize{static_cast<float>(mode->width), static_cast<float>(mode->height)};
    int x = 0, y = 0, w = 0, h = 0;
    glfwGetMonitorWorkarea(monitor, &x, &y, &w, &h);
    if (w > 0 && h > 0)
      frame.work_area = ScreenRect{{static_cast<float>(x), static_cast<float>(y)},
                                   {static_cast<float>(w), static_cast<float>(h)}};
  }
  int x = 0, y = 0, w = 0, h = 0;
  glfwGetWindowPos(window, &x, &y);
  glfwGetWindowSize(window, &w, &h);
  frame.inner = ScreenRect{{static_cast<float>(x), static_cast<float>(y)}, {static_cast<float>(w), static_cast<float>(h)}};
  int left = 0, top = 0, right = 0, bottom = 0;
  glfwGetWindowFrameSize(window, &left, &top, &right, &bottom);
  // GLFW gives the content area and the four border widths. Content at (100, 130) sized 800 by 600
  // with borders 2, 30, 2, 2 (left, top, right, bottom) gives an outer corner of (98, 100) and a
  // size of 804 by 632.
  frame.outer = ScreenRect{{static_cast<float>(x - left), static_cast<float>(y - top)},
                           {static_cast<float>(w + left + right), static_cast<float>(h + top + bottom)}};
  float sx = 1, sy = 1;
  glfwGetWindowContentScale(window, &sx, &sy);
  frame.content_scale = sx > 0 ? sx : 1;

  frame.read_clipboard = [window]() -> std::optional<std::string> {
    const char* text = glfwGetClipboardString(window);
    if (!text) return std::nullopt;
    // Copied because GLFW owns the returned string and may replace it at the next clipboard call.
    return std::string(text);
  };
  // A string_view need not end in a null byte, which GLFW expects, hence the temporary string.
  frame.write_clipboard = [window](std::string_view text) { glfwSetClipboardString(window, std::string(text).c_str()); };
  frame.make_texture = [&texture_made](std::string_view, int width, int height,
                                       const std::uint8_t* rgba) -> std::uintptr_t {
    if (width <= 0 || height <= 0 || !rgba) return 0;
    // The shell passes its damaged flag here, so making a texture forces the next comparison of
    // draw lists to be skipped and the frame to be drawn.
    texture_made = true;
    GLuint id = 0;
    glGenTextures(1, &id);
    if (id == 0) return 0;
    // The previous binding is put back after the upload, so code that drew with another texture
    // bound is not disturbed.
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, id);
    // Only level 0 is uploaded. OpenGL's default minifying filter expects mipmaps and would leave
    // the texture incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Rows are read as tightly packed, whatever alignment was set before.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    return id;
  };
  frame.free_texture = [](std::uintptr_t id) {
    const auto name = static_cast<GLuint>(id);
    if (name != 0) glDeleteTextures(1, &name);
  };
}

void apply_frame_requests(Frame& frame, GLFWwindow* window) {
  if (frame.set_inner_size)
    glfwSetWindowSize(window, static_cast<int>(std::lround(frame.set_inner_size->width)),
                      static_cast<int>(std::lround(frame.set_inner_size->height)));
  if (frame.set_outer_position) {
    // GLFW places the content area; the request names the decorations' corner.
    int left = 0, top = 0, right = 0, bottom = 0;
    glfwGetWindowFrameSize(window, &left, &top, &right, &bottom);
    // Adding the left and top borders undoes the subtraction in fill_frame: with borders 2 and 30,
    // a request for (98, 100) puts the content at (100, 130).
    glfwSetWindowPos(window, static_cast<int>(std::lround(frame.set_outer_position->x)) + left,
                     static_cast<int>(std::lround(frame.set_outer_position->y)) + top);
  }
  if (frame.request_attention) glfwRequestWindowAttention(window);
  // This only raises the window's close flag; the shell's loop sees it and does the shutdown.
  if (frame.request_close) glfwSetWindowShouldClose(window, GLFW_TRUE);
  // Cleared because the same Frame serves the next round, which would otherwise repeat the resize,
  // move or attention call.
  frame.set_inner_size.reset();
  frame.set_outer_position.reset();
  frame.request_attention = false;
  frame.request_close = false;
}

}  // namespace quarn::gui
