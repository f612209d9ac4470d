/*
 * Draws the account and usage card as one ImGui group, from the UsageCardInput it is handed and
 * the tag state held in the app. Each line of figures starts as a translated template whose
 * {names} are filled in here, so a translation may place them in its own order. A limit of 0 means
 * unlimited throughout: it is written as a word and gets no bar. The card leaves `open` alone
 * until a button clears it.
 */
#include "gui/pages/usage_card.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include <imgui.h>

#include "core/clock.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/plan_panel.hpp"
#include "gui/widgets/bodies/cloud_bodies.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

// Sizes past the signed range read as its largest value.
std::string bytes_text(std::uint64_t n) {
  return format_bytes(static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max())));
}
std::string limit_text(std::uint64_t limit) {
  return limit == 0 ? translate_or("cloud.unlimited", "unlimited") : bytes_text(limit);
}

// The search goes on behind the inserted value, so a value that contains the name itself cannot
// loop for ever. The names carry their braces, which keeps "{up}" from matching inside "{up_cap}".
void fill(std::string& text, std::string_view name, const std::string& value) {
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
    text.replace(at, name.size(), value);
}

}  // namespace

UsageBar usage_bar(std::uint64_t used, std::uint64_t limit, const std::optional<std::string>& label) {
  UsageBar bar;
  // Nothing used, or no limit, leaves the fraction at 0. Otherwise one byte of a large limit still
  // shows a sliver of 0.008, and 12 used of 10 fills the bar at 1 without running over. The
  // division is done in double, as large byte counts lose digits in a float.
  if (limit != 0 && used != 0)
    bar.fraction = std::clamp(static_cast<float>(static_cast<double>(used) / static_cast<double>(limit)), 0.008f, 1.0f);
  const std::string percent = format_percent(used, limit);
  // The percentage comes from the raw counts and not from the clamped fraction, so the sliver does
  // not alter the text.
  bar.text = label ? *label + " " + bytes_text(used) + " \u00b7 " + percent : percent;
  return bar;
}

void draw_usage_bar(ItemTable& items, std::uint64_t used, std::uint64_t limit, const std::optional<std::string>& label) {
  const UsageBar bar = usage_bar(used, limit, label);
  // A width of -1 stretches the bar to the right edge of the room it has.
  ImGui::ProgressBar(bar.fraction, ImVec2(-1, 0), bar.text.c_str());
  // ImGui paints the text inside the bar by itself, so it is added to the item table by hand.
  items.add_text(bar.text);
}

void draw_usage_card(GuiApp& app, Frame& frame, const UsageCardInput& in, bool& open) {
  ItemTable& items = app.items;
  ImGui::BeginGroup();
  // An empty item sets the least width of the group; longer lines can still widen it.
  ImGui::Dummy(ImVec2(USAGE_CARD_WIDTH * pt_scale(), 0));
  const TagState& tags = app.tag_view;
  if (in.display_name) {
    // A value comes back only when there is something to copy; the toast is stamped with the
    // current time of the app's clock.
    if (const auto copy = account_identity_line(items, *in.display_name, tags.my_tag)) {
      frame.set_clipboard_text(*copy);
      app.toast = std::make_pair(translate_or("tag.copy_toast", "Tag copied to clipboard"), app_clock().mono_now());
    }
    // The claim entry waits for a loaded profile with no fetch under way, so it does not show
    // while an existing tag may still be on its way.
    if (!tags.my_tag && tags.account && tags.profile_loaded && !tags.profile_fetching) {
      space(4);
      if (kit_button(items, "tag.choose_menu", translate_or("tag.choose_menu", "Choose your @tag\u2026"))) {
        app.tag_view.claim_dialog_requested = true;
        open = false;
      }
    }
    space(8);
    ImGui::Separator();
    space(4);
  }

  // A text given by the caller takes precedence over the one made from the number.
  plan_line(items, in.status.plan, in.limit_text ? *in.limit_text : limit_text(in.max_file_bytes));
  space(6);

  const records::CloudStatus& s = in.status;
  std::string storage = translate_or("cloud.storage_line", "Storage: {used} / {cap}");
  fill(storage, "{used}", bytes_text(s.usage.bytes));
  fill(storage, "{cap}", limit_text(s.limits.storage_bytes));
  kit_label(items, storage);
  // Without a limit there is no share to show, so the bar is left out; the two traffic bars follow
  // the same rule.
  if (s.limits.storage_bytes != 0) draw_usage_bar(items, s.usage.bytes, s.limits.storage_bytes, std::nullopt);

  space(8);
  std::string traffic =
      translate_or("cloud.traffic_line", "Traffic ({month}): \u2b06 {up} / {up_cap} \u00b7 \u2b07 {down} / {down_cap}");
  fill(traffic, "{month}", s.traffic.month);
  fill(traffic, "{up_cap}", limit_text(s.limits.ingress_bytes));
  fill(traffic, "{down_cap}", limit_text(s.limits.egress_bytes));
  fill(traffic, "{up}", bytes_text(s.traffic.ingress));
  fill(traffic, "{down}", bytes_text(s.traffic.egress));
  kit_label(items, traffic);
  if (s.limits.ingress_bytes != 0) draw_usage_bar(items, s.traffic.ingress, s.limits.ingress_bytes, "\u2b06");
  if (s.limits.egress_bytes != 0) draw_usage_bar(items, s.traffic.egress, s.limits.egress_bytes, "\u2b07");

  space(8);
  std::string links = translate_or("cloud.shared_links_count", "Shared links ({n})");
  fill(links, "{n}", std::to_string(in.share_links));
  muted_label(items, links);
  space(4);
  if (kit_button(items, "common.close", translate_or("common.close", "Close"))) open = false;
  ImGui::EndGroup();
}

}  // namespace quarn::gui
