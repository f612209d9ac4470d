// The shares view of the cloud page: its header, help line, loading line, table and empty state.
#include <algorithm>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/clock.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_shares.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/site_links.hpp"
#include "gui/widgets/bodies/cloud_bodies.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/layout.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

namespace {

// Packs the palette's 8-bit channels into the single integer that draw-list calls take.
ImU32 colour_u32(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Records the ImGui item submitted last, reading its rectangle back from ImGui. It must therefore
// run straight after the widget it describes: a Dummy or a label in between would make it record
// that item's rectangle instead.
void note_last(ItemTable& items, std::string id, std::string key, std::string label, bool enabled = true) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({std::move(id), std::move(key), std::move(label), {min.x, min.y, size.x, size.y}, enabled});
}

// Refers to the last submitted item, so it has the same ordering rule as note_last. The flag keeps
// the tooltip working on a disabled button, such as refresh while a listing runs. The "%s" keeps
// percent signs in a translation from being read as format codes.
void hover_text(const std::string& text) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text.c_str());
}

// A frameless button in the text's own size.
bool flat_button(ItemTable& items, const std::string& id, const std::string& face, bool enabled = true) {
  // Only the resting colour is made transparent; the hovered and pressed colours still come from
  // the style. Both pushes are popped before returning, so the next widget is unaffected.
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  ImGui::BeginDisabled(!enabled);
  // ImGui shows the part before "##" and hashes the whole string, so buttons with the same face
  // stay distinct as long as their ids differ.
  const bool clicked = ImGui::Button((face + "##" + id).c_str());
  ImGui::EndDisabled();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  note_last(items, id, {}, face, enabled);
  return clicked && enabled;
}

// A cell's text, clipped to the cell and centred in its height.
void cell_text(ItemTable& items, ImVec2 at, float width, float height, const std::string& text, ImU32 colour) {
  // Half of the spare height goes above the text: a 40-pixel cell with 16-pixel text starts 12
  // pixels down.
  const float y = at.y + (height - ImGui::GetTextLineHeight()) / 2;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Passing true intersects this rectangle with the current clip, so a cell in a half-scrolled row
  // cannot paint outside the scrolling child.
  dl->PushClipRect(at, ImVec2(at.x + width, at.y + height), true);
  dl->AddText(ImVec2(at.x, y), colour, text.c_str());
  dl->PopClipRect();
  // The full string is recorded, even where the clip cuts it off on screen. Draw-list text submits
  // no ImGui item, so the layout cursor does not move and callers place every cell themselves.
  items.add_text(text);
}

// Draws one popup line and returns true in the frame it is chosen. The key serves as ImGui id,
// item id and item key alike, so it must be unique within one menu. The optional colour is pushed
// and popped under the same condition, which keeps the style stack balanced.
bool menu_entry(ItemTable& items, const char* key, const std::string& label, std::optional<Rgba> colour = {}) {
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(colour_u32(*colour)));
  const bool chosen = ImGui::Selectable((label + "##" + key).c_str(), false);
  if (colour) ImGui::PopStyleColor();
  note_last(items, key, key, label);
  return chosen;
}

void copy_to_clipboard(const std::string& text) { ImGui::SetClipboardText(text.c_str()); }

// Full height of one share in pixels: the main line, the details line, and a margin above and
// below. The table's clipper and share_row both rely on this value, so a change to the row's
// layout has to be reflected here.
float row_height() { return (SHARE_ROW_HEIGHT + SHARE_DETAILS_HEIGHT + 2 * SHARE_ROW_MARGIN_Y) * pt_scale(); }

// Draws one share at the cursor by absolute positions: the stripe, the cells from left to right,
// then the details line. The column sizes and first_column are in points and are multiplied by the
// scale at each use. The row must end exactly row_height() below its start, because the list
// clipper assumes equal rows.
void share_row(CloudTab& tab, ItemTable& items, CloudSlot& slot, const records::ShareInfo& share, std::int64_t now,
               float first_column, bool striped) {
  const float s = pt_scale();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = (first_column + SHARE_ACCESS_WIDTH + SHARE_DOWNLOADS_WIDTH + SHARE_EXPIRY_WIDTH +
                       SHARE_COPY_WIDTH + SHARE_ACTIONS_WIDTH + 2 * SHARE_ROW_MARGIN_X) *
                      s;
  const float full = row_height();
  if (striped)
    ImGui::GetWindowDrawList()->AddRectFilled(start, ImVec2(start.x + width, start.y + full),
                                              colour_u32(current_palette().faint_bg), 4 * s);
  // Scopes every id in the row by the share's token. The copy button and the popup use the same
  // names in each row and would collide without it.
  ImGui::PushID(share.token.c_str());
  const float h = SHARE_ROW_HEIGHT * s;
  const ImVec2 at(start.x + SHARE_ROW_MARGIN_X * s, start.y + SHARE_ROW_MARGIN_Y * s);
  // Registers the whole row as one item, ahead of the cells and buttons that lie inside it.
  items.add_item({"share-row:" + share.token, {}, share_headline(share), {start.x, start.y, width, full}, true});
  const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
  const ImU32 weak = ImGui::GetColorU32(ImGuiCol_TextDisabled);

  std::string name = std::string(icon_glyph(share.is_dir ? Icon::Folder : Icon::File)) + " " + share_headline(share);
  if (share.revoked) name += " \u00b7 " + translate_or("cloud.revoked", "revoked");
  // The cell is 8 points narrower than its column, so a long clipped name does not touch the
  // access text.
  cell_text(items, at, first_column * s - 8 * s, h, name, share.revoked ? weak : text);
  float x = at.x + first_column * s;
  cell_text(items, ImVec2(x, at.y), SHARE_ACCESS_WIDTH * s, h, share_access_text(share.has_password), text);
  x += SHARE_ACCESS_WIDTH * s;
  cell_text(items, ImVec2(x, at.y), SHARE_DOWNLOADS_WIDTH * s, h, share_downloads_text(share), text);
  x += SHARE_DOWNLOADS_WIDTH * s;
  ImGui::SetCursorScreenPos(ImVec2(x, at.y));
  draw_share_expiry_cell(items, SHARE_EXPIRY_WIDTH, SHARE_ROW_HEIGHT, share.expires_at, now);
  x += SHARE_EXPIRY_WIDTH * s;
  const float button_h = ImGui::GetFrameHeight();
  // Centres a button of standard frame height on the main line: with a 40-pixel line and a
  // 24-pixel button it starts 8 pixels down.
  ImGui::SetCursorScreenPos(ImVec2(x, at.y + (h - button_h) / 2));
  share_copy_link_button(items, share);
  x += SHARE_COPY_WIDTH * s;
  ImGui::SetCursorScreenPos(ImVec2(x, at.y + (h - button_h) / 2));
  // OpenPopup and BeginPopup must see the same id stack, so both stay inside the PushID scope. The
  // popup is opened for this row only.
  if (flat_button(items, "share-menu:" + share.token, "\u2022\u2022\u2022")) ImGui::OpenPopup("share-menu");
  if (ImGui::BeginPopup("share-menu")) {
    draw_share_menu(items, share, slot);
    ImGui::EndPopup();
  }
  ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + h));
  // The width goes back from pixels to points here, and without the two side margins it equals the
  // sum of the columns.
  share_card_details(items, share.path, share.created_at, width / s - 2 * SHARE_ROW_MARGIN_X);
  // Moves to the row's lower edge whatever the details line left behind. The empty Dummy then
  // submits an item there, because moving the cursor alone does not extend the window's content
  // size.
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + full));
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::PopID();
  (void)tab;
}

}  // namespace

// Draws the title, an optional loading note, the revoked checkbox and the refresh button on one
// line. Each piece gets its own vertical offset from the same top, since their heights differ and
// SameLine alone would not centre them.
void draw_shares_header(CloudTab& tab, GuiApp& app, CloudSlot& slot) {
  ItemTable& items = app.items;
  const float s = pt_scale();
  const ImGuiStyle& style = ImGui::GetStyle();
  const float top = ImGui::GetCursorScreenPos().y;
  // The row is at least 32 points high, the height of the refresh button, so that button's offset
  // from the top is never negative.
  const float row = std::max(32 * s, Metrics::interact_height * s);
  ImGui::BeginGroup();
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top + (row - ImGui::GetFontSize() * 1.3f) / 2));
  heading_label(items, translate_or("cloud.my_shares", "My shares"));
  if (tab.shares_busy) {
    ImGui::SameLine(0, 10 * s);
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top + (row - 14 * s) / 2));
    // The spinner is handed the repaint state along with its size; the vertical offset above uses
    // the same 14 points.
    spinner(14, &app.repaint);
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top + (row - ImGui::GetTextLineHeight()) / 2));
    muted_label(items, translate_or("s3.listing", "listing\u2026"));
  }
  // From the right edge: "⟳", and "Show revoked" to its left.
  const std::string toggle = translate_or("cloud.show_revoked", "Show revoked");
  const float refresh_w = std::max(ImGui::CalcTextSize("\u27f3").x + 2 * style.FramePadding.x, 32 * s);
  // A checkbox is a square of frame height, then the inner spacing, then its label. Summing these
  // gives its width before it is drawn, which right alignment needs.
  const float toggle_w = ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + ImGui::CalcTextSize(toggle.c_str()).x;
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  const float left = right - refresh_w - style.ItemSpacing.x - toggle_w;
  ImGui::SameLine();
  // In a narrow window the computed left edge could fall on top of the title or loading note.
  // Taking the larger x lets the controls run on after them instead.
  ImGui::SetCursorScreenPos(ImVec2(std::max(left, ImGui::GetCursorScreenPos().x), top + (row - ImGui::GetFrameHeight()) / 2));
  // The checkbox edits a local copy, which is written back only when ImGui reports a change. The
  // new value reaches the table later in the same frame, as the header is drawn first.
  bool show = tab.shares_toggle;
  if (ImGui::Checkbox((toggle + "##cloud.show_revoked").c_str(), &show)) tab.shares_toggle = show;
  note_last(items, "cloud.show_revoked", "cloud.show_revoked", toggle);
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top + (row - 32 * s) / 2));
  ImGui::BeginDisabled(tab.shares_busy);
  const bool reload = ImGui::Button("\u27f3##cloud.shares_refresh", ImVec2(refresh_w, 32 * s));
  ImGui::EndDisabled();
  note_last(items, "cloud.shares_refresh", "common.refresh", "\u27f3", !tab.shares_busy);
  hover_text(translate_or("common.refresh", "Refresh"));
  // The request is only stored in the slot; no listing starts here.
  if (reload && !tab.shares_busy) slot = act::Refresh{};
  ImGui::EndGroup();
  // Puts the next content below the full row even if the group's own items ended higher.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, std::max(ImGui::GetCursorScreenPos().y, top + row)));
}

void draw_share_expiry_cell(ItemTable& items, float width, float height, std::optional<std::int64_t> expires_at,
                            std::int64_t now) {
  const float s = pt_scale();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The Dummy reserves the cell as a layout item; the text drawn over it takes no space by itself.
  // The cursor position is read beforehand because the Dummy moves it.
  ImGui::Dummy(ImVec2(width * s, height * s));
  cell_text(items, at, width * s, height * s, share_expiry_text(expires_at, now), ImGui::GetColorU32(ImGuiCol_Text));
}

// The button's ImGui id is the same for every share, so the caller must have pushed an id unique
// to the share, as share_row does with the token.
void share_copy_link_button(ItemTable& items, const records::ShareInfo& share) {
  const std::string glyph(icon_glyph(Icon::Clipboard));
  if (ImGui::Button((glyph + "##copy").c_str())) copy_to_clipboard(share.url);
  note_last(items, "share-copy:" + share.token, {}, glyph);
  hover_text(translate_or("cloud.copy", "Copy"));
}

// Runs between BeginPopup and EndPopup, since it closes the current popup itself. Opening and
// copying take effect at once, while editing and revoking are left in the slot with the share's
// token. A revoked share offers Copy alone.
void draw_share_menu(ItemTable& items, const records::ShareInfo& share, CloudSlot& slot) {
  bool chosen = false;
  if (!share.revoked && menu_entry(items, "cloud.share_open", translate_or("cloud.share_open", "Open"))) {
    open_link(share.url);
    chosen = true;
  }
  if (menu_entry(items, "cloud.copy", translate_or("cloud.copy", "Copy"))) {
    copy_to_clipboard(share.url);
    chosen = true;
  }
  if (!share.revoked) {
    if (menu_entry(items, "cloud.edit_share", translate_or("cloud.edit_share", "Edit link"))) {
      slot = act::EditShareOpen{share.token};
      chosen = true;
    }
    ImGui::Separator();
    if (menu_entry(items, "cloud.share_revoke", translate_or("cloud.share_revoke", "Revoke"), current_palette().error)) {
      slot = act::RevokeAsk{share.token};
      chosen = true;
    }
  }
  if (chosen) ImGui::CloseCurrentPopup();
}

void draw_shares_table(CloudTab& tab, GuiApp& app, CloudSlot& slot, std::int64_t now, float first_column) {
  ItemTable& items = app.items;
  const float s = pt_scale();
  ImGui::BeginGroup();
  // Shifts the header by the same margin share_row uses, so the titles stand above their columns.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + SHARE_ROW_MARGIN_X * s);
  shares_table_header(items, first_column);
  ImGui::EndGroup();
  ImGui::Separator();

  // Holds indices into tab.shares rather than shares, so each drawn row needs two lookups: the
  // clipper's position gives an index, and that index gives the share.
  const std::vector<std::size_t> shown = shown_shares(tab.shares, tab.shares_toggle);
  // This is the height remaining below the header, not a horizontal position.
  const float left = ImGui::GetContentRegionAvail().y;
  const float wanted = row_height() * static_cast<float>(shown.size()) + 4 * s;
  // The child is as tall as its rows but no taller than the space left, and it keeps room for one
  // row when the filter hides everything. With 100-pixel rows, scale 1 and 300 pixels left, two
  // shares give 204, five give 300 and scroll, and none gives 100.
  ImGui::BeginChild("cloud-share-rows", ImVec2(0, std::max(std::min(left, wanted), std::min(left, row_height()))), false);
  const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
  // Vertical spacing is zeroed so consecutive rows lie exactly row_height() apart, as the clipper
  // was told. The horizontal spacing is kept.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing.x, 0));
  ImGuiListClipper clipper;
  // Only rows in the visible range are submitted; the clipper accounts for the others by their
  // fixed height.
  clipper.Begin(static_cast<int>(shown.size()), row_height());
  while (clipper.Step())
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      // The stripes count the drawn rows: a hidden revoked link leaves no gap in them.
      share_row(tab, items, slot, tab.shares[shown[static_cast<std::size_t>(i)]], now, first_column, i % 2 == 0);
    }
  ImGui::PopStyleVar();
  ImGui::EndChild();
}

void shares_empty_state(ItemTable& items, CloudSlot& slot) {
  const float s = pt_scale();
  ImGui::Dummy(ImVec2(0, 20 * s));
  heading_label(items, translate_or("cloud.shares_none", "No share links yet."));
  muted_label(items, translate_or("cloud.shares_empty_body", "Create a link from a file or folder in the Files view."));
  ImGui::Dummy(ImVec2(0, 10 * s));
  // Browsing only leaves a request in the slot, like the other view changes here.
  if (kit_button(items, "cloud.browse_files", translate_or("cloud.browse_files", "Browse files"))) slot = act::ShowFiles{};
}

// Draws the header and help line, then one of three bodies: the loading line for a first listing,
// the table once there are shares, or the empty card. A reload with shares already present keeps
// the table on screen, and only the header shows progress.
void draw_cloud_shares_view(CloudTab& tab, GuiApp& app, CloudSlot& slot, bool busy) {
  (void)busy;
  ItemTable& items = app.items;
  const float s = pt_scale();
  draw_shares_header(tab, app, slot);
  muted_label(items, translate_or("cloud.shares_help", "Manage every link created from your Quarn Cloud files."));
  ImGui::Dummy(ImVec2(0, 8 * s));
  if (tab.shares.empty() && tab.shares_busy) {
    ImGui::Dummy(ImVec2(0, 28 * s));
    const std::string listing = translate_or("s3.listing", "listing\u2026");
    // The 21 points stand for the 13-point spinner plus the gap before the text, so spinner and
    // text are centred as one block.
    const float width = ImGui::CalcTextSize(listing.c_str()).x + 21 * s;
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), (ImGui::GetWindowContentRegionMax().x - width) / 2));
    ImGui::AlignTextToFramePadding();
    spinner(13, &app.repaint);
    ImGui::SameLine();
    muted_label(items, listing);
    return;
  }
  if (!tab.shares.empty()) {
    // The clock is read once per frame, so all rows judge expiry against the same moment.
    const auto now = static_cast<std::int64_t>(unix_now_seconds());
    draw_shares_table(tab, app, slot, now, shares_first_column(ImGui::GetContentRegionAvail().x / s));
    return;
  }
  // The empty state, centred in a frame at least 130 points high.
  CardLook look;
  look.fill = current_palette().faint_bg;
  look.stroke = Rgba{0, 0, 0, 0};
  look.margin = 16;
  card("cloud-shares-empty", look, [&] {
    const float top = ImGui::GetCursorScreenPos().y;
    shares_empty_state(items, slot);
    const float used = ImGui::GetCursorScreenPos().y - top;
    // The card's two 16-point margins make up 32 of the 130 points, leaving 98 for the content. If
    // the content used 60 at scale 1, the Dummy adds 38.
    if (used < 130 * s - 32 * s) ImGui::Dummy(ImVec2(0, 130 * s - 32 * s - used));
  });
}

// Draws Copy, an email link and Close for a link just created, and nothing when there is none.
void share_link_actions(CloudTab& tab, ItemTable& items, CloudSlot& slot) {
  if (!tab.share_created) return;
  const records::ShareCreated& link = *tab.share_created;
  const float top = ImGui::GetCursorScreenPos().y;
  if (kit_button(items, "cloud.copy", translate_or("cloud.copy", "Copy"))) copy_to_clipboard(link.url);
  // Read right after the Copy button, because it is the height of the last item; the email text is
  // centred on it.
  const float row = ImGui::GetItemRectSize().y;
  ImGui::SameLine(0, 12 * pt_scale());
  // Without a share target the mail link is built with an empty item name.
  const std::string item = tab.share_target ? tab.share_target->name : std::string();
  const std::string target = share_mail_link(link.url, tab.share_form.name, tab.share_form.message, item);
  const std::string mail = std::string(icon_glyph(Icon::Mail)) + " " + translate_or("cloud.email", "Email\u2026");
  // The link's text in the middle of the buttons' row.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top + (row - ImGui::GetTextLineHeight()) / 2));
  const Rgba c = current_palette().hyperlink;
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(colour_u32(c)));
  // The email link is plain text, so the hover cursor, underline and click that a button would
  // bring are added by hand below.
  ImGui::TextUnformatted(mail.c_str());
  ImGui::PopStyleColor();
  const bool hovered = ImGui::IsItemHovered();
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y), max, colour_u32(c));
  }
  note_last(items, "cloud.email", "cloud.email", mail);
  // Uses the hover state saved right after the text was drawn, and fires on the press rather than
  // the release.
  if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) open_mail_link(target);
  ImGui::SameLine(0, 12 * pt_scale());
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top));
  if (kit_button(items, "common.close", translate_or("common.close", "Close"))) slot = act::ShareClose{};
}

}  // namespace quarn::gui
