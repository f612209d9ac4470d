#pragma once
// Making a page current, as the sidebar, the shortcuts and the launch do it.

#include <cstdint>
#include <optional>
#include <string>

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// Clears the five view flags.
void close_views(GuiApp& app);
// Opens one view: its flag set, the other four cleared.
void open_view(GuiApp& app, bool GuiApp::* view);

// Already current: only the views close. Otherwise the page becomes current, the views close and
// the page prompt goes; then, unless a transfer runs or the page is Cloud, Connections or Requests,
// the Send page gets a new room code when it has none and any other page an empty one.
void switch_page(GuiApp& app, std::uint8_t page);

// What the pages' controls change, to tell whether a drawing pass changed it: a change made by
// this frame's click shows only in a frame after it, so whoever changed something asks for one.
struct SelectionMark {
  std::uint8_t page = PAGE_SEND;
  std::uint8_t views = 0;  // the five covering flags as bits
  bool collapsed = false;
  bool hardware_tab = false;
  bool vpn_dismissed = false;
  bool stop_dialog = false;
  std::optional<bool> show_start_page;
  std::size_t notices = 0;
  std::string room_code;
  friend bool operator==(const SelectionMark&, const SelectionMark&) = default;
};
SelectionMark selection_mark(const GuiApp& app);

// The heading of what the central panel shows, translated: the covering view's (settings,
// activity, speed test, contacts in that order), else the page's.
std::string page_title(const GuiApp& app);

}  // namespace quarn::gui
