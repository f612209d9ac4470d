#pragma once
// What one frame sees of its window, and what it asks of it. The shell fills the input half before
// each frame and carries out the requests after it; headless tests fill it themselves. All
// positions and sizes are screen pixels.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::gui {

// The desktop's light or dark preference; Unknown when nothing reports one.
enum class SystemTheme { Unknown, Light, Dark };

struct ScreenPoint {
  float x = 0;
  float y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

struct ScreenSize {
  float width = 0;
  float height = 0;
  friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

struct ScreenRect {
  ScreenPoint min;
  ScreenSize size;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct Frame {
  // --- Input of this frame, filled by the shell ---
  bool focused = true;                     // the window has the keyboard focus
  std::vector<std::string> dropped_paths;  // dropped since the previous frame, in drop order
  bool files_hovered = false;              // files dragged over the window (GLFW 3.3 never reports it)
  SystemTheme system_theme = SystemTheme::Unknown;
  std::optional<ScreenSize> monitor_size;  // none until the window's monitor is known
  std::optional<ScreenRect> work_area;     // the monitor's area free of panels and docks
  std::optional<ScreenRect> inner;         // the window's content area
  std::optional<ScreenRect> outer;         // with the decorations; equals inner when the desktop tells none
  float content_scale = 1;                 // pixels per point
  // The system clipboard; unset members read as empty and write nothing.
  std::function<std::optional<std::string>()> read_clipboard;
  std::function<void(std::string_view)> write_clipboard;
  // Makes a texture of straight-alpha RGBA rows (top first) and gives its ImTextureID; 0 when it
  // could not. Unset: no textures. Called on the UI thread only.
  std::function<std::uintptr_t(std::string_view name, int width, int height, const std::uint8_t* rgba)> make_texture;
  // Lets go of a texture make_texture gave. Unset: nothing to let go.
  std::function<void(std::uintptr_t id)> free_texture;

  // --- Requests of this frame, carried out by the shell after it and then cleared ---
  std::optional<ScreenSize> set_inner_size;
  std::optional<ScreenPoint> set_outer_position;
  bool request_attention = false;
  bool request_close = false;  // the window closes and the program ends its ordinary way

  std::optional<std::string> clipboard_text() const { return read_clipboard ? read_clipboard() : std::nullopt; }
  void set_clipboard_text(std::string_view text) const {
    if (write_clipboard) write_clipboard(text);
  }
};

}  // namespace quarn::gui
