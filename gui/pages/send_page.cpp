/*
 * Draws the Send page's target chooser and file section, and turns their clicks into work. Drawing
 * does not touch the catalog: send_files_section returns a SendRequests, which apply_send_requests
 * carries out afterwards. Paths picked in a chooser arrive in a later frame, when
 * take_picked_paths hands them to scan_send_catalog. Sizes are in points and are multiplied by
 * pt_scale() where they are used, and drawn controls and texts are also noted in the item table.
 */
#include "gui/pages/send_page.hpp"

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "agent/jobs/host_offer.hpp"
#include "core/text.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/send_scan.hpp"
#include "gui/pages/transfer_panel_pieces.hpp"
#include "gui/widgets/bodies/page_bodies.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {

namespace {

constexpr float DROP_MIN_WIDTH = 360, DROP_HEIGHT = 150, DROP_ROUNDING = 8;
constexpr float DASH = 6, GAP = 5, DASH_WIDTH = 1.4f;
constexpr float REMOVE_SIZE = REMOVE_BUTTON_PT;

ImU32 colour(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Both SameLine calls use zero spacing, so the gap is exactly the given width and the next item
// stays on the row.
void space_x(float points) {
  ImGui::SameLine(0, 0);
  ImGui::Dummy(ImVec2(points * pt_scale(), 0));
  ImGui::SameLine(0, 0);
}

// One side of the zone from corner to corner in dashes, the last one cut at the corner.
void dashed_line(ImDrawList* draw, ImVec2 from, ImVec2 to, ImU32 c, float s) {
  const float dx = to.x - from.x, dy = to.y - from.y;
  const float length = std::sqrt(dx * dx + dy * dy);
  // Corners that coincide would otherwise lead to a division by zero below.
  if (length <= 0) return;
  const float ux = dx / length, uy = dy / length;
  // Dashes start every 11 points. At scale 1 a side of 15 gets 0 to 6 and 11 to 15, the second cut
  // short by the min.
  for (float at = 0; at < length; at += (DASH + GAP) * s) {
    const float end = std::min(length, at + DASH * s);
    draw->AddLine(ImVec2(from.x + ux * at, from.y + uy * at), ImVec2(from.x + ux * end, from.y + uy * end), c,
                  DASH_WIDTH * s);
  }
}

void centred_text(ImDrawList* draw, float centre_x, float y, std::string_view text, float size_pt, Rgba c) {
  ImFont* font = fonts().body ? fonts().body : ImGui::GetFont();
  const float px = size_pt * pt_scale();
  // A wrap width of 0 keeps the text on one line. The end pointer is passed because a string_view
  // need not end in a null character.
  const ImVec2 size = font->CalcTextSizeA(px, 1e9f, 0, text.data(), text.data() + text.size());
  draw->AddText(font, px, ImVec2(centre_x - size.x / 2, y), colour(c), text.data(), text.data() + text.size());
}

// The clickable zone shown while the list is empty; true when clicked.
bool drop_zone(GuiApp& app) {
  const float s = pt_scale();
  // In a narrower window the zone keeps its 360 points and runs past the visible width.
  const ImVec2 size(std::max(ImGui::GetContentRegionAvail().x, DROP_MIN_WIDTH * s), DROP_HEIGHT * s);
  // Read before the button is placed, because the button moves the layout cursor.
  const ImVec2 min = ImGui::GetCursorScreenPos();
  // The invisible button takes the space and the clicks; what follows is painted over its
  // rectangle and does not affect the layout.
  const bool clicked = ImGui::InvisibleButton("send.drop_zone", size);
  const bool hovered = ImGui::IsItemHovered();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  const std::string hint = translate_or("host.drop_hint", "Drop files or folders to add them");
  const std::string add = translate_or("host.add_files", "Add files\xE2\x80\xA6");
  app.items.add_item({"send.drop_zone", "host.drop_hint", hint, {min.x, min.y, size.x, size.y}, true});

  const Palette& p = current_palette();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 max(min.x + size.x, min.y + size.y);
  draw->AddRectFilled(min, max, colour(p.faint_bg), DROP_ROUNDING * s);
  const ImU32 outline = colour(hovered ? p.selection_bg : p.inactive.bg_stroke.colour);
  dashed_line(draw, min, ImVec2(max.x, min.y), outline, s);
  dashed_line(draw, ImVec2(max.x, min.y), max, outline, s);
  dashed_line(draw, max, ImVec2(min.x, max.y), outline, s);
  dashed_line(draw, ImVec2(min.x, max.y), min, outline, s);

  // A downward arrow above a tray line.
  const float cx = (min.x + max.x) / 2;
  const ImU32 ink = colour(p.text);
  // Measured down from the zone's top in points: shaft 34 to 56, head to 64, tray line at 74, then
  // the texts at 96 and 120 within a height of 150.
  const float top = min.y + 34 * s;
  draw->AddRectFilled(ImVec2(cx - 1.5f * s, top), ImVec2(cx + 1.5f * s, top + 22 * s), ink);
  draw->AddTriangleFilled(ImVec2(cx - 8 * s, top + 22 * s), ImVec2(cx + 8 * s, top + 22 * s),
                          ImVec2(cx, top + 30 * s), ink);
  draw->AddLine(ImVec2(cx - 15 * s, top + 40 * s), ImVec2(cx + 15 * s, top + 40 * s), ink, 2.5f * s);

  centred_text(draw, cx, min.y + 96 * s, hint, 15.5f, p.text);
  Rgba weak = p.text;
  weak.a = 150;
  centred_text(draw, cx, min.y + 120 * s, add, 13, weak);
  // centred_text paints straight into the draw list, so the two texts have to be noted here.
  app.items.add_text(hint);
  app.items.add_text(add);
  return clicked;
}

}  // namespace

void send_target_chooser(ItemTable& items, bool enabled, bool& send_to_person) {
  send_target_group(!enabled, [&] {
    const std::string code = translate_or("offer.target_code", "With a code");
    const std::string tag = translate_or("offer.target_tag", "To a @tag");
    const auto option = [&](const char* key, const std::string& label, bool selected) {
      const ImVec2 size = ImGui::CalcTextSize(label.c_str());
      // ImGui hides what follows "##" but uses it in the item's id, so the options stay distinct
      // even if a translation gives both the same label. The explicit size keeps the first from
      // filling the row.
      const bool clicked = ImGui::Selectable((label + "##" + key).c_str(), selected, 0, size);
      const ImVec2 min = ImGui::GetItemRectMin(), rect = ImGui::GetItemRectSize();
      items.add_item({key, key, label, {min.x, min.y, rect.x, rect.y}, enabled});
      // A click on a disabled chooser is dropped here, so send_to_person cannot change.
      return clicked && enabled;
    };
    if (option("offer.target_code", code, !send_to_person)) send_to_person = false;
    ImGui::SameLine();
    if (option("offer.target_tag", tag, send_to_person)) send_to_person = true;
  });
}

SendRequests send_files_section(GuiApp& app, const SendFilesInput& in) {
  SendRequests out;
  const auto size_line = [&] {
    if (in.max_file_size) small_label(app.items, *in.max_file_size);
  };
  if (in.entries.empty()) {
    // With no entries a click on the zone means the same as Add files; clear and remove stay
    // unset.
    out.add_files = drop_zone(app);
    add_folder_button(app.items, out.add_folder);
    space_x(24);
    compress_setting_row(app, in.running);
    size_line();
    return out;
  }
  out.add_files = kit_button(app.items, "host.add_files", translate_or("host.add_files", "Add files\xE2\x80\xA6"));
  ImGui::SameLine();
  add_folder_button(app.items, out.add_folder);
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  kit_label(app.items,
            translate_args("host.file_count", "{n} file(s)", {{"n", std::to_string(in.entries.size())}}));
  space_x(24);
  out.clear = kit_button(app.items, "common.clear", translate_or("common.clear", "Clear"));
  space_x(24);
  compress_setting_row(app, in.running);
  size_line();

  const float s = pt_scale();
  const float row = REMOVE_SIZE * s + ImGui::GetStyle().ItemSpacing.y;
  // The list grows with its entries up to list_height and then scrolls. At scale 1, with rows of
  // 30 and a limit of 200, 4 entries take 120 and 10 entries take 200.
  const float height = std::min(row * static_cast<float>(in.entries.size()), in.list_height * s);
  ImGui::BeginChild("send-list", ImVec2(0, height), false);
  send_file_list(app, in.entries, out.remove);
  // ImGui requires EndChild after every BeginChild, whatever BeginChild returned.
  ImGui::EndChild();
  return out;
}

std::optional<std::string> max_file_size_text(const std::optional<HubPlan>& limits, std::string_view account_plan) {
  const auto line = [](const std::string& limit) {
    return translate_args("host.max_file_size", "Max file size: {limit}", {{"limit", limit}});
  };
  if (limits) {
    // An announced 0 ends the search here and does not fall through to the account's plan.
    if (limits->max_bytes == 0) return std::nullopt;
    return line(format_bytes(static_cast<std::int64_t>(limits->max_bytes)));
  }
  // Blanks and letter case do not matter: " Premium " becomes "premium" and gives no line, while
  // "free" gives 500 MB.
  const std::string plan = ascii_lower(trim_white_space(account_plan));
  if (plan.empty() || plan == "basic" || plan == "premium" || plan == "max") return std::nullopt;
  return line("500 MB");
}

void apply_send_requests(GuiApp& app, const SendRequests& r) {
  const auto pick = [&](platform::PickKind kind) {
    // The callback holds its own copy of repaint, not a reference to app, and only asks for a
    // frame; the paths are fetched by take_picked_paths.
    app.send_picker.open({kind, "", ""}, [repaint = app.repaint] { repaint.request(); });
  };
  if (r.add_files) pick(platform::PickKind::Files);
  if (r.add_folder) pick(platform::PickKind::Folder);
  SharedCatalog& catalog = *app.send_catalog;
  if (r.clear) {
    (void)clear_offer(catalog);
    app.scan_notices.clear();
    app.send_added_files.clear();
  }
  // An entry already gone (removed by another click) leaves nothing to do.
  if (r.remove) (void)remove_offer_key(catalog, *r.remove);
}

void take_picked_paths(GuiApp& app) {
  // Three layers are checked: a result is waiting, it holds a value, and its list is not empty.
  // Only the first path becomes the save folder.
  if (auto folder = app.save_dir_picker.take(); folder && *folder && !(*folder)->empty())
    app.save_dir = (*folder)->front();
  auto picked = app.send_picker.take();
  if (!picked || !*picked || (*picked)->empty()) return;
  // All picked paths go in as one call, so they share one turn in the scan order and one report.
  scan_send_catalog(app, std::move(**picked));
}

}  // namespace quarn::gui
