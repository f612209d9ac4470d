/*
 * Draws the Branding section as a small state machine over app.brand, run again on each frame. The
 * first draw asks for a cloud load; until a record is there only a status line shows, then a
 * record whose plan lacks branding gets the locked card and others get the editor cards. The name
 * field edits a draft that the preview reads at once. Cloud work is handed to tasks started
 * elsewhere, so the drawing code looks at flags in the shared state and never waits.
 */
#include "gui/pages/settings_branding.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "core/site.hpp"
#include "core/text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/brand_tasks.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/logo_card.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/site_links.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;

constexpr auto BRAND_REPAINT = 120ms;

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

// Cuts the field's text at 60 scalar values while it is typed.
int keep_to_limit(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag != ImGuiInputTextFlags_CallbackEdit) return 0;
  // The walk steps by lead byte: 0x41 is 1 byte long, 0xC3 starts 2, 0xE2 starts 3. The count is
  // tested before the step, so a name of exactly 60 ends the loop untouched and the 61st character
  // is cut from its first byte, which keeps valid UTF-8 whole.
  std::size_t count = 0;
  int at = 0;
  while (at < data->BufTextLen) {
    if (count == BRAND_NAME_MAX) {
      data->DeleteChars(at, data->BufTextLen - at);
      break;
    }
    const auto lead = static_cast<unsigned char>(data->Buf[at]);
    int step = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut short at the end of the text would step past it, so the position is clamped.
    at = std::min(at + step, data->BufTextLen);
    ++count;
  }
  return 0;
}

// Drawn only while there is no record. Loading hides an older error. Retry has to start the load
// itself, since load_requested is already true by then.
void draw_branding_status(GuiApp& app) {
  BrandState& b = app.brand;
  if (b.loading) {
    spinner(16, &app.repaint);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    muted_label(app.items, translate_or("cloud.connecting", "connecting to your cloud\xE2\x80\xA6"));
    return;
  }
  if (!b.error) return;
  ImGui::PushTextWrapPos(0);
  coloured_label(app.items, "\xE2\x9C\x95 " + *b.error, current_palette().error);
  ImGui::PopTextWrapPos();
  if (kit_button(app.items, "request.retry", translate_or("request.retry", "Retry"))) spawn_cloud_task(app);
}

void draw_brand_name_card(GuiApp& app, const records::Branding& r, bool busy) {
  BrandState& b = app.brand;
  ItemTable& items = app.items;
  const float s = pt_scale();
  strong_label(items, translate_or("brand.name", "Brand name"));
  space(4);
  // A save locks the field, while a load leaves it editable and only withholds the Save button.
  ImGui::BeginDisabled(b.busy);
  ImGui::SetNextItemWidth(280 * s);
  const std::string hint = translate_or("brand.name_hint", "your company or your name");
  ImGui::InputTextWithHint("##brand.name", hint.c_str(), &b.name_draft, ImGuiInputTextFlags_CallbackEdit, keep_to_limit);
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({"##brand.name", "brand.name_hint", b.name_draft, {min.x, min.y, size.x, size.y}, !b.busy});
  ImGui::EndDisabled();
  ImGui::SameLine();
  // An emptied field differs from a stored name, so clearing the name is offered for saving too.
  const bool offered = !busy && brand_name_changed(b.name_draft, r.name);
  const bool clicked = kit_button(items, "brand.save_name", translate_or("brand.save_name", "Save name"), offered);
  // The counter follows on the row when it fits there whole, else below it.
  const std::string counter = std::to_string(scalar_count(b.name_draft)) + " / " + std::to_string(BRAND_NAME_MAX);
  ImGui::SameLine();
  if (ImGui::GetContentRegionAvail().x < ImGui::CalcTextSize(counter.c_str()).x + 16 * s) ImGui::NewLine();
  ImGui::AlignTextToFramePadding();
  ImGui::PushTextWrapPos(-1.0f);
  muted_label(items, counter);
  ImGui::PopTextWrapPos();
  if (clicked && !b.busy) start_brand_name_save(app);
}

void draw_brand_preview_row(GuiApp& app, const records::Branding& r) {
  BrandState& b = app.brand;
  ItemTable& items = app.items;
  const float s = pt_scale();
  bool first = true;
  auto next = [&] {
    if (!first) ImGui::SameLine();
    first = false;
  };
  // A texture in hand wins over the record; the glyph stands in when only the record knows of a
  // logo.
  if (b.logo_texture) {
    next();
    ImGui::Image(reinterpret_cast<ImTextureID>(b.logo_texture->id), ImVec2(28 * s, 28 * s));
  } else if (r.has_logo) {
    next();
    sized_text(items, icon_glyph(Icon::Picture), 22, current_palette().text);
  }
  next();
  ImGui::AlignTextToFramePadding();
  const std::string_view name = trim_white_space(b.name_draft);
  if (!name.empty())
    strong_label(items, name);
  else
    muted_label(items, translate_or("brand.name_hint", "your company or your name"));
  ImGui::SameLine();
  muted_label(items, "\xC2\xB7 " + translate_or("brand.uses_quarn", "uses quarn"));
  // The product mark the page header ends with.
  muted_label(items, "\xE2\x9A\xA1 quarn");
}

// Shown only under the editor cards; errors that come before the first record belong to
// draw_branding_status. An error hides a notice.
void draw_message_line(GuiApp& app) {
  const BrandState& b = app.brand;
  if (b.error) {
    space(6);
    ImGui::PushTextWrapPos(0);
    coloured_label(app.items, "\xE2\x9C\x95 " + *b.error, current_palette().error);
    ImGui::PopTextWrapPos();
  } else if (b.notice) {
    space(6);
    kit_label(app.items, "\xE2\x9C\x93 " + *b.notice);
  }
}

}  // namespace

bool brand_name_changed(std::string_view draft, std::string_view stored) {
  return trim_white_space(draft) != trim_white_space(stored);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts, A9
// is skipped, giving 1.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

void branding_locked_notice(ItemTable& items) {
  strong_label(items, translate_or("brand.locked_title", "Branding is a Premium feature"));
  space(4);
  // The card wraps its text at its own inner edge.
  kit_label(items, translate_or("brand.locked_body",
                                "On Premium and Max your share links and Request-files pages carry your own name and "
                                "logo instead of quarn's alone."));
  space(8);
  link_label(items, "brand.pricing_link", translate_or("brand.pricing_link", "See plans \xE2\x86\x92"),
             site_url(SitePage::Pricing));
}

// The fill's size is known only after the content is drawn, yet it must lie behind it. So the
// content goes to channel 1, is measured as a group, and the fill then goes to channel 0, which
// Merge puts first.
void brand_preview_box(ItemTable& items, const std::function<void()>& preview) {
  muted_label(items, translate_or("brand.preview", "How the page header will look"));
  space(4);
  const float s = pt_scale();
  // The box is one row high with the product mark below: its fill goes down first, behind it.
  ImDrawListSplitter layers;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  layers.Split(draw, 2);
  layers.SetCurrentChannel(draw, 1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // Inside a card the region runs to the card's right edge: its margin stays free.
  const float width = ImGui::GetContentRegionAvail().x - 14 * s;
  ImGui::SetCursorScreenPos(ImVec2(start.x + 14 * s, start.y + 10 * s));
  ImGui::BeginGroup();
  preview();
  ImGui::EndGroup();
  // The box grows when the content plus its 14-point margins needs more room. At scale 1, content
  // 200 wide needs 228, so a free width of 486 wins; content 480 wide needs 508 and widens the
  // box.
  const ImVec2 end(start.x + std::max(width, ImGui::GetItemRectSize().x + 28 * s), ImGui::GetItemRectMax().y + 10 * s);
  layers.SetCurrentChannel(draw, 0);
  const Rgba fill = current_palette().extreme_bg;
  draw->AddRectFilled(start, end, IM_COL32(fill.r, fill.g, fill.b, fill.a), 6 * s);
  layers.Merge(draw);
  // The finished box is submitted again as one item from its top left corner, so that the layout
  // goes on below its bottom margin.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(end.x - start.x, end.y - start.y));
}

void draw_branding_editor(GuiApp& app) {
  BrandState& b = app.brand;
  if (!b.load_requested) {
    // Set before the task starts, so later frames don't start a second load.
    b.load_requested = true;
    spawn_cloud_task(app);
  }
  // Keeps frames coming while work is pending, so its outcome shows without waiting for user
  // input.
  if (b.loading || b.busy || b.importing || (b.crop && (b.crop->changed_at || b.crop->encoding)))
    app.repaint.request_after(BRAND_REPAINT);
  if (!b.record) {
    draw_branding_status(app);
    return;
  }
  // A copy, so the cards below draw from one steady record even if an action among them changes
  // b.record.
  const records::Branding record = *b.record;
  if (!record.allowed) {
    card_frame("settings-brand-locked", [&] { branding_locked_notice(app.items); }, 18);
    return;
  }
  const bool busy = b.loading || b.busy;
  card_frame("settings-brand-name", [&] { draw_brand_name_card(app, record, busy); }, 14);
  space(10);
  card_frame("settings-brand-logo", [&] { import_brand_logo(app, busy); }, 14);
  space(10);
  card_frame("settings-brand-preview", [&] {
    brand_preview_box(app.items, [&] { draw_brand_preview_row(app, record); });
  }, 14);
  draw_message_line(app);
}

}  // namespace quarn::gui
