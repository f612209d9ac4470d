/*
 * Draws the General section, where widgets read their value, draw it and write a click back within
 * one frame. Theme, language and the two start-up choices live in app.settings, while the units go
 * through process-wide setters. The two desktop integrations are different again: their truth lies
 * with the desktop, so the rows show a cached answer and change it only after the desktop has been
 * asked. Failures there end up as text in app.notices.
 */
#include "gui/pages/settings_general.hpp"

#include <memory>
#include <string>

#include <imgui.h>

#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/settings_pieces.hpp"
#include "gui/settings/settings_bridge.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"
#include "platform/shell_integration.hpp"

namespace quarn::gui {
namespace {

using platform::ShellEntry;

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

// Must directly follow the widget it records, because ImGui only knows the rectangle of the last
// item. The item is recorded as enabled in every case, so this suits only widgets that are never
// greyed out.
void record_last(ItemTable& items, std::string id, std::string key, std::string label) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({std::move(id), std::move(key), std::move(label), {min.x, min.y, size.x, size.y}, true});
}

// Created on the first call and kept for the rest of the process; both integration rows share this
// one object.
platform::ShellIntegration& shell() {
  static const std::unique_ptr<platform::ShellIntegration> s = platform::system_shell_integration();
  return *s;
}

// A theme text that matches none of the options highlights nothing and is kept until the user
// picks one.
void theme_choices(ItemTable& items, std::string& theme) {
  struct Option {
    std::string_view value, key, english;
  };
  static constexpr Option OPTIONS[] = {
      {"auto", "settings.theme_auto_opt", "Auto (system)"},
      {"light", "settings.theme_light_opt", "Light"},
      {"dark", "settings.theme_dark_opt", "Dark"},
  };
  bool first = true;
  for (const Option& o : OPTIONS) {
    if (!first) ImGui::SameLine();
    first = false;
    const std::string label = translate_or(o.key, o.english);
    // The part after ## is not shown but counts towards the widget's ID, so two options whose
    // translations read the same still stay apart.
    const std::string text = label + "##" + std::string(o.key);
    // Without an explicit size a Selectable takes the rest of the row, leaving no room for the
    // next one.
    const ImVec2 size = ImGui::CalcTextSize(label.c_str());
    if (ImGui::Selectable(text.c_str(), theme == o.value, 0, size)) theme = std::string(o.value);
    record_last(items, std::string(o.key), std::string(o.key), label);
  }
}

// The next radio stays on the row when it fits in what is left of it, else it starts the next
// line: in a narrow window the last choice would otherwise be cut off at the window's edge.
void next_choice_place(std::string_view key, std::string_view english) {
  // Key and text must be those of the radio drawn next, as its width is worked out here
  // beforehand: the round button, the inner gap and the label. With 20 + 4 + 120 = 144 and the
  // cursor at 300, a right edge of 430 is passed by 14, so the radio moves down.
  const std::string label = translate_or(key, english);
  const ImGuiStyle& style = ImGui::GetStyle();
  const float width = ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + ImGui::CalcTextSize(label.c_str()).x;
  ImGui::SameLine();
  // The window's edge, not the cell's: a column sized to its content always seems to have room.
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  // NewLine takes back the SameLine above, so no blank line is left between the choices.
  if (ImGui::GetCursorScreenPos().x + width > right) ImGui::NewLine();
}

// A radio button recorded under its key; true when clicked.
bool unit_radio(ItemTable& items, std::string_view key, std::string_view english, bool selected) {
  const std::string label = translate_or(key, english);
  const std::string text = label + "##" + std::string(key);
  const bool clicked = ImGui::RadioButton(text.c_str(), selected);
  record_last(items, std::string(key), std::string(key), label);
  return clicked;
}

void speed_unit_choices(ItemTable& items, std::string_view current) {
  // Both radios are drawn from the state at the start of the row, so a click shows in them on the
  // next frame.
  const bool bytes = current == "mbs";
  if (unit_radio(items, "settings.speed_mbps", "Megabits (Mbit/s)", !bytes)) set_rate_in_bytes(false);
  next_choice_place("settings.speed_mbs", "Megabytes (MB/s)");
  if (unit_radio(items, "settings.speed_mbs", "Megabytes (MB/s)", bytes)) set_rate_in_bytes(true);
}

// The text on the closed drop-down. A code missing from LANGUAGES shows as English, but the stored
// code is not touched.
std::string language_face(const std::string& language) {
  if (language == "auto") return translate_or("settings.language_auto", "Auto (System)");
  for (const Language& l : LANGUAGES)
    if (l.code == language) return std::string(l.native_name);
  return "English";
}

// The start-at-login box over its cache, filled on first draw; a click changes the desktop at once
// and the cache only when that worked.
void autostart_row(GuiApp& app) {
  // The desktop is queried only while the state is unknown; otherwise the query would run on every
  // frame.
  if (app.autostart_cached == SHELL_UNKNOWN) app.autostart_cached = shell().query(ShellEntry::Autostart) ? SHELL_ON : SHELL_OFF;
  // A copy for the checkbox to flip. If the desktop refuses the change, the cache keeps its old
  // value and the next frame draws the box as it was.
  bool on = app.autostart_cached == SHELL_ON;
  if (!settings_checkbox(app.items, "settings.autostart",
                         translate_or("settings.autostart", "Automatically start Quarn on login"), on))
    return;
  auto done = on ? shell().enable(ShellEntry::Autostart) : shell().disable(ShellEntry::Autostart);
  if (done)
    app.autostart_cached = on ? SHELL_ON : SHELL_OFF;
  else
    app.notices.push_back(done.error().message);
}

// Works like autostart_row, except that after a successful change it asks the desktop again
// instead of believing the click.
void send_entry_row(GuiApp& app) {
  if (app.send_menu_cached == SHELL_UNKNOWN) app.send_menu_cached = shell().query(ShellEntry::SendEntry) ? SHELL_ON : SHELL_OFF;
  bool on = app.send_menu_cached == SHELL_ON;
  const bool clicked = settings_checkbox(
      app.items, "settings.shell_menu_linux",
      translate_or("settings.shell_menu_linux", "Add “Send with Quarn” to the file manager's Open With menu"), on);
  if (clicked) {
    auto done = on ? shell().enable(ShellEntry::SendEntry) : shell().disable(ShellEntry::SendEntry);
    if (!done) {
      app.notices.push_back(done.error().message);
    } else {
      // Removing the entry can succeed and still leave one installed for all users. Then on is
      // false but found is true: the cache goes back to SHELL_ON, the box is ticked again on the
      // next frame, and the notice explains why.
      const bool found = shell().query(ShellEntry::SendEntry);
      app.send_menu_cached = found ? SHELL_ON : SHELL_OFF;
      if (found && !on && shell().machine_wide(ShellEntry::SendEntry))
        app.notices.push_back(translate_or("settings.shell_menu_machine_linux",
                                           "The menu entry was installed for all users, so it stays until you remove "
                                           "it with your package manager."));
    }
  }
  small_label(app.items, translate_or("settings.shell_menu_note_linux",
                                      "It appears under Open With when you right-click files or folders."));
}

}  // namespace

std::string_view speed_units_id(std::uint8_t value) { return value == 1 ? "mbs" : "mbps"; }

std::string_view storage_units_id(std::uint8_t value) {
  switch (value) {
    case 1: return "gb";
    case 2: return "mib";
    default: return "mb";
  }
}

// Must be called inside an open table with two columns, which draw_general_section sets up.
void units_rows(ItemTable& items) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  // Lowers the label to the height of the radio texts beside it.
  ImGui::AlignTextToFramePadding();
  kit_label(items, translate_or("settings.speed_units", "Speed units"));
  ImGui::TableNextColumn();
  speed_unit_choices(items, speed_units_id(rate_in_bytes() ? 1 : 0));
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  kit_label(items, translate_or("settings.storage_units", "Storage units"));
  ImGui::TableNextColumn();
  // The enum's number picks the identifier here, while a click sets the enum by name. For the
  // chosen radio to show as selected, Gigabytes has to stay 1 and Binary 2.
  storage_unit_choices(items, storage_units_id(static_cast<std::uint8_t>(storage_units())));
}

void storage_unit_choices(ItemTable& items, std::string_view current) {
  struct Option {
    std::string_view value, key, english;
    StorageUnits units;
  };
  static constexpr Option OPTIONS[] = {
      {"mb", "settings.storage_mb", "Megabytes (MB)", StorageUnits::Decimal},
      {"gb", "settings.storage_gb", "Gigabytes (GB)", StorageUnits::Gigabytes},
      {"mib", "settings.storage_mib", "Mebibytes (MiB)", StorageUnits::Binary},
  };
  bool first = true;
  for (const Option& o : OPTIONS) {
    if (!first) next_choice_place(o.key, o.english);
    first = false;
    // Clicking the radio already selected does nothing, so the setter runs only for a real change.
    if (unit_radio(items, o.key, o.english, current == o.value) && current != o.value) set_storage_units(o.units);
  }
}

void draw_general_section(GuiApp& app) {
  ItemTable& items = app.items;
  const float pt = pt_scale();
  heading_label(items, translate_or("settings.sec_general", "General"));
  space(6);

  kit_label(items, translate_or("settings.theme", "Theme"));
  // Drawing turns an unset theme into a stored "auto", which gives the choices a string to write
  // to. value_or makes a copy first, so emplace may safely replace the old value. The language
  // below works the same way.
  std::string& theme = app.settings.theme.emplace(app.settings.theme.value_or("auto"));
  theme_choices(items, theme);
  space(10);

  kit_label(items, translate_or("settings.language", "Language"));
  std::string& language = app.settings.language.emplace(app.settings.language.value_or("auto"));
  // Taken before the list is drawn, so in the frame of a pick the box still shows the old
  // language.
  const std::string face = language_face(language);
  ImGui::SetNextItemWidth(280 * pt);
  bool changed = false;
  if (ImGui::BeginCombo("##settings.language", face.c_str())) {
    changed = language_options(items, language);
    ImGui::EndCombo();
  }
  record_last(items, "settings.language", "settings.language", face);
  // The rest of this frame already draws in the language just picked.
  if (changed) set_language(language);
  space(12);

  if (ImGui::BeginTable("settings.units", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8 * pt, 4 * pt));
    units_rows(items);
    ImGui::PopStyleVar();
    ImGui::EndTable();
  }
  space(12);

  kit_label(items, translate_or("settings.startup", "Startup"));
  autostart_row(app);
  send_entry_row(app);
  // Unlike theme and language, the two switches from here on stay unset until clicked; the
  // defaults, off for this one and on for the start page, are only shown.
  bool resume = app.settings.resume_on_start.value_or(false);
  if (settings_checkbox(items, "settings.resume_on_start",
                        translate_or("settings.resume_on_start", "Automatically resume transfers when the app starts"),
                        resume))
    app.settings.resume_on_start = resume;
  small_label(items, translate_or("settings.resume_on_start_note", "Transfers that were manually paused will stay paused"));
  bool start_page = app.settings.show_start_page.value_or(true);
  if (settings_checkbox(items, "start.show_startup_page", translate_or("start.show_startup_page", "Show startup page"),
                        start_page))
    app.settings.show_start_page = start_page;
}

}  // namespace quarn::gui
