/*
 * Draws the Profile section anew each frame and turns its clicks into jobs or flags. Account rows
 * come from one copy of the sign-in state, while the @tag rows read the live tag view. Sign-in,
 * sign-out and tag changes are only started here, and their results show up in the state that a
 * later frame reads. The text helpers put names into translated lines, and the switch handler
 * keeps both tag flags, the inbox and the hub in step.
 */
#include "gui/pages/settings_profile.hpp"

#include <optional>
#include <string>

#include <imgui.h>

#include "core/display_text.hpp"
#include "core/site.hpp"
#include "gui/account/sign_out.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/plan_panel.hpp"
#include "gui/pages/sign_in_job.hpp"
#include "gui/pages/site_links.hpp"
#include "gui/tags/handle_jobs.hpp"
#include "gui/tags/tag_lifecycle.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"
#include "signal/limits.hpp"

namespace quarn::gui {
namespace {

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

// Acts on the item drawn last, so it must directly follow the label it explains. The text goes
// through "%s", so a percent sign in a translation is not read as a format.
void account_tooltip() {
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", translate_or("settings.account", "Account").c_str());
}

}  // namespace

void draw_tag_claim_row(GuiApp& app) {
  muted_label(app.items, translate_or("tag.settings_unclaimed", "No tag claimed yet."));
  ImGui::SameLine();
  // The click only raises a flag; the dialog itself is not drawn in this row.
  if (kit_button(app.items, "tag.choose_menu", translate_or("tag.choose_menu", "Choose your @tag\u2026")))
    app.tag_view.claim_dialog_requested = true;
}

// Both flags are set before the early return, so the choice is kept even with no tag claimed.
// Switching on opens no subscription here; it only sends the new value.
void apply_tag_switch(GuiApp& app, bool on) {
  app.tag_enabled = on;
  app.tag_view.tag_switch_on = on;
  if (!app.tag_view.my_tag) return;
  // The offers and the badge go together with the subscription, so the sidebar does not go on
  // counting offers that are no longer listed.
  if (!on && app.tag_view.subscription) {
    retire_subscription(app.tag_view, app.chat);
    app.incoming_offers.clear();
    app.receive_badge = 0;
  }
  // The job runs on the runtime's executor, so without a runtime only the local flags change.
  if (app.runtime) start_set_tag_enabled(app.tag_view, TagJobSite{app.runtime->executor(), app.repaint}, app.signal_url, on);
}

std::string signed_in_line(std::string_view name) {
  std::string line = translate_or("settings.signed_in_as", "Signed in: {user}");
  // The 6 is the length of "{user}". With the name Ann the English line becomes "Signed in: Ann";
  // a translation without the placeholder is returned unchanged.
  if (const auto at = line.find("{user}"); at != std::string::npos) line.replace(at, 6, escape_unsafe_chars(name));
  return line;
}

std::string own_tag_line(std::string_view tag) {
  std::string line = translate_or("tag.settings_current", "Your tag: {tag}");
  // Here the placeholder is 5 characters long, and only its first occurrence is replaced.
  if (const auto at = line.find("{tag}"); at != std::string::npos) line.replace(at, 5, handle_label(tag));
  return line;
}

void draw_profile_section(GuiApp& app) {
  ItemTable& items = app.items;
  heading_label(items, translate_or("settings.sec_profile", "Profile"));
  space(6);

  // The copy keeps the rows below consistent with each other, even if a sign-in job changes the
  // cell during the frame.
  const SignInState account = app.sign_in.copy();
  const bool signed_in = account.account_id.has_value();
  if (signed_in) {
    kit_label(items, signed_in_line(account.name));
    account_tooltip();
    if (kit_button(items, "settings.sign_out", translate_or("settings.sign_out", "Sign out"))) {
      start_sign_out(app, true);
      app.repaint.request();
    }
  } else if (account.signing_in) {
    kit_label(items, translate_or("settings.signing_in", "Signing in\u2026"));
  } else {
    coloured_label(items, "\u26a0 " + translate_or("settings.not_signed_in", "Not signed in"), Rgba{220, 160, 40, 255});
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s", translate_or("settings.sign_in_hint",
                                           "Sign in to use the public signaling server \u2014 transfers there require an "
                                           "account.")
                                  .c_str());
    if (kit_button(items, "settings.sign_in", translate_or("settings.sign_in", "Sign in"))) {
      spawn_sign_in(app);
      app.repaint.request();
    }
    account_tooltip();
  }
  // Stands outside the three branches above, so an error shows whether the user is signed in,
  // signing in or signed out.
  if (!account.error.empty()) {
    coloured_label(items, account.error, Rgba{200, 90, 90, 255});
    account_tooltip();
  }

  const std::optional<std::string> plan = plan_line(hub_limits(), account.plan);
  if (plan) {
    space(10);
    kit_label(items, *plan);
  }
  if (signed_in) {
    // The gap was already made if a plan line was drawn; this keeps it to one gap in either case.
    if (!plan) space(10);
    const std::string account_page = site_url(SitePage::Account);
    link_label(items, "plan.manage", translate_or("plan.manage", "Manage plan \u2192"), account_page);
    link_label(items, "settings.signin_methods", translate_or("settings.signin_methods", "Sign-in methods \u2192"),
               account_page + "#sign-in");
  }

  space(16);
  strong_label(items, translate_or("tag.settings_group", "quarntag"));
  space(4);
  const TagState& tags = app.tag_view;
  if (tags.my_tag) {
    kit_label(items, own_tag_line(*tags.my_tag));
  } else if (tags.account && tags.profile_loaded && !tags.profile_fetching) {
    // The claim button waits until the profile is loaded and no fetch is running; until then the
    // last branch shows the same text without a button.
    draw_tag_claim_row(app);
  } else {
    muted_label(items, translate_or("tag.settings_unclaimed", "No tag claimed yet."));
  }

  space(4);
  // The switch edits a local copy; the application's flag changes only through apply_tag_switch,
  // which also does the work that goes with it.
  bool on = app.tag_enabled;
  const SwitchResponse moved = toggle_switch(items, "tag.settings_enable", on, &app.repaint);
  ImGui::SameLine();
  kit_label(items, translate_or("tag.settings_enable", "Receive files by @tag"));
  if (moved.changed) apply_tag_switch(app, on);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
  ImGui::PushTextWrapPos(0);
  small_label(items, translate_or("tag.settings_enable_hint",
                                  "When on, people who know your @tag can offer you files (each offer waits for your "
                                  "approval). When off, your tag is unreachable and no offers arrive."));
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  // Reads the flag after the switch was handled, so switching off hides this line in the same
  // frame.
  if (tags.my_tag && app.tag_enabled && !tags.subscribed)
    muted_label(items, translate_or("tag.inbox_offline", "Inbox offline \u2014 reconnecting\u2026"));
}

}  // namespace quarn::gui
