#include "gui/app/debug_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "core/env.hpp"
#include "core/json_writer.hpp"
#include "core/local_file.hpp"

namespace quarn::gui {
namespace {

// The frame counter changes every frame and nobody needs it on disk after a crash: a plain write
// and a rename, never flushed, so a frame costs no disk wait for it.
void write_frame_number(const std::filesystem::path& dir, std::uint64_t number) {
  const std::string temp = (dir / ".frame.tmp").string();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = std::to_string(number) + "\n";
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!whole || std::rename(temp.c_str(), (dir / "frame").c_str()) != 0) ::unlink(temp.c_str());
}

// One line for each mouse button that went down or up in this frame: where the pointer was, which
// of the frame's items lies under it, and which toolkit window and item took the pointer. A click a
// test sent that did nothing can then be told apart: it came where no item was, over another
// window, or while another item held the pointer.
void log_mouse_buttons(const GuiApp& app, const std::filesystem::path& dir) {
  const ImGuiIO& io = ImGui::GetIO();
  const ImGuiContext& g = *GImGui;
  std::string lines;
  for (int b = 0; b < 3; ++b) {
    if (!io.MouseClicked[b] && !io.MouseReleased[b]) continue;
    std::string under = "-";
    for (const KitItem& item : app.items.items())
      if (io.MousePos.x >= item.rect.x && io.MousePos.x < item.rect.x + item.rect.width &&
          io.MousePos.y >= item.rect.y && io.MousePos.y < item.rect.y + item.rect.height)
        under = item.id + (item.enabled ? "" : " (disabled)");
    lines += fmt::format("frame {} button {} {} at {:.0f},{:.0f} item {} window \"{}\" hovered {:08x} active {:08x}\n",
                         app.frame_number, b, io.MouseClicked[b] ? "down" : "up", io.MousePos.x, io.MousePos.y, under,
                         g.HoveredWindow ? g.HoveredWindow->Name : "-", g.HoveredId, g.ActiveId);
  }
  if (lines.empty()) return;
  const int fd = ::open((dir / "input.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, lines.data(), lines.size());
  ::close(fd);
}

}  // namespace

std::optional<std::filesystem::path> gui_debug_dir() {
  auto dir = env_text("QUARN_GUI_DEBUG_DIR");
  if (!dir) return std::nullopt;
  return std::filesystem::path(*dir);
}

std::string debug_items_json(const GuiApp& app, const Frame& frame) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  const ScreenPoint at = frame.inner ? frame.inner->min : ScreenPoint{};
  w.key("window").begin_object();
  w.key("x").number(at.x).key("y").number(at.y);
  w.end_object();
  w.key("palette").string(app.dark_palette ? "dark" : "light");
  w.key("items").begin_array();
  for (const KitItem& item : app.items.items()) {
    w.begin_object();
    w.key("id").string(item.id);
    w.key("key").string(item.key);
    w.key("label").string(item.label);
    w.key("rect").begin_array();
    w.number(item.rect.x).number(item.rect.y).number(item.rect.width).number(item.rect.height);
    w.end_array();
    w.key("enabled").boolean(item.enabled);
    w.end_object();
  }
  w.end_array();
  w.key("texts").begin_array();
  for (const std::string& text : app.items.texts()) w.string(text);
  w.end_array();
  w.end_object();
  return out;
}

void write_debug_items(GuiApp& app, const Frame& frame) {
  const auto dir = gui_debug_dir();
  if (!dir) return;
  write_frame_number(*dir, app.frame_number);
  log_mouse_buttons(app, *dir);
  std::string items = debug_items_json(app, frame);
  if (items == app.debug_items_written) return;
  // The same object with the writing frame's number first.
  const std::string text = "{\"frame\":" + std::to_string(app.frame_number) + "," + items.substr(1);
  if (replace_file_atomically(*dir / "items.json", as_bytes_span(text), ".items", ".tmp"))
    app.debug_items_written = std::move(items);
}

}  // namespace quarn::gui
