#include "gui/app/debug_output.hpp"

#include "core/env.hpp"
#include "core/json_writer.hpp"
#include "core/local_file.hpp"

namespace quarn::gui {

std::optional<std::filesystem::path> gui_debug_dir() {
  auto dir = env_text("QUARN_GUI_DEBUG_DIR");
  if (!dir) return std::nullopt;
  return std::filesystem::path(*dir);
}

std::string debug_items_json(const GuiApp& app, const Frame& frame) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("frame").integer(app.frame_number);
  const ScreenPoint at = frame.inner ? frame.inner->min : ScreenPoint{};
  w.key("window").begin_object();
  w.key("x").number(at.x).key("y").number(at.y);
  w.end_object();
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

void write_debug_items(const GuiApp& app, const Frame& frame) {
  const auto dir = gui_debug_dir();
  if (!dir) return;
  const std::string text = debug_items_json(app, frame);
  (void)replace_file_atomically(*dir / "items.json", as_bytes_span(text), ".items", ".tmp");
}

}  // namespace quarn::gui
