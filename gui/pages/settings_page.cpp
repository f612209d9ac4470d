/*
 * Draws the settings view in two halves that meet in app.settings_section: the side list writes
 * the chosen index, and settings_page turns it into one section's body. The Security, Branding,
 * Connection and Help bodies are put together here from shared pieces, while the other sections
 * are drawn wholly by their own functions. Clicks on the privacy switches go both into
 * app.settings and to a setter, so the running process follows the stored choice at once.
 */
#include "gui/pages/settings_page.hpp"

#include <string>
#include <string_view>

#include <imgui.h>

#include "agent/ledger/ledger.hpp"
#include "agent/report/usage.hpp"
#include "core/site.hpp"
#include "core/version.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/diagnostics_summary.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/settings_general.hpp"
#include "gui/pages/settings_pieces.hpp"
#include "gui/pages/sign_in_job.hpp"
#include "gui/pages/site_links.hpp"
#include "gui/security/security_level.hpp"
#include "gui/security/texts.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

constexpr Rgba LOCK_AMBER{205, 145, 35, 255};

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

struct SectionEntry {
  std::string_view key;
  std::string_view english;
};
// Indexed by SettingsSection, so the order must match the enum: entry 2 has to be Branding because
// SECTION_BRANDING is 2. The side list also stores its loop index as the section.
constexpr SectionEntry SECTIONS[] = {
    {"settings.sec_general", "General"},       {"settings.sec_profile", "Profile"},
    {"settings.sec_branding", "Branding"},     {"settings.sec_connection", "Connection"},
    {"settings.sec_security", "Security"},     {"settings.sec_update", "Update"},
    {"settings.sec_help", "Help"},
};

void section_heading(GuiApp& app, SettingsSection section) {
  heading_label(app.items, translate_or(SECTIONS[section].key, SECTIONS[section].english));
  space(6);
}

// Belongs to the item drawn just before the call. Greyed-out items show their tip too, and the
// "%s" keeps a percent sign in a translation from being read as a format.
void tip(std::string_view key, std::string_view fallback) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", translate_or(key, fallback).c_str());
}

// Only the yes or no leaves the callback, no reference into the sign-in state.
bool signed_in(GuiApp& app) {
  return app.sign_in.with([](const SignInState& s) { return s.account_id.has_value(); });
}

void draw_security_body(GuiApp& app) {
  ItemTable& items = app.items;
  section_heading(app, SECTION_SECURITY);
  security_section(app);

  kit_label(items, translate_or("settings.privacy", "Privacy"));
  AppSettings& s = app.settings;
  // Sharing counts as on while the setting is unset, and the setting stays unset until the box is
  // clicked.
  bool usage = s.share_usage.value_or(true);
  if (settings_checkbox(items, "settings.share_usage", translate_or("settings.share_usage", "Share usage data"), usage)) {
    s.share_usage = usage;
    set_usage_sharing(usage);
  }
  tip("settings.share_usage_hint",
      "Send anonymous end-of-transfer stats (protocol used + bytes transferred) to the signaling server for network "
      "analytics. No file names or contents are ever sent.");
  bool diag_share = s.share_diagnostics.value_or(true);
  // usage already holds a click made in this frame, so the dependent box greys out at once. Its
  // own setting is left alone, and the earlier choice is back when usage sharing is turned on
  // again.
  ImGui::BeginDisabled(!usage);
  if (settings_checkbox(items, "settings.share_diagnostics",
                        translate_or("settings.share_diagnostics", "Share connection diagnostics"), diag_share, usage)) {
    s.share_diagnostics = diag_share;
    set_diagnostics_sharing(diag_share);
  }
  space(4);
  small_label(items, translate_or("settings.share_diagnostics_hint",
                                  "Adds how the connection was made (route, timings, link figures) to the usage data. "
                                  "Never file names or contents."));
  ImGui::EndDisabled();
  space(6);

  bool diagnostics = s.diagnostics_enabled.value_or(true);
  if (settings_checkbox(items, "settings.diagnostics",
                        translate_or("settings.diagnostics", "Keep local transfer diagnostics (encrypted, on this device)"),
                        diagnostics)) {
    s.diagnostics_enabled = diagnostics;
    // Off also drops the rows not yet written.
    set_ledger_enabled(diagnostics);
  }
  tip("settings.diagnostics_hint",
      "Records how each transfer went (route, speed, errors) in an encrypted ledger on this device, for the "
      "diagnostics view and bug reports. Nothing leaves the device unless you export it.");
  space(2);
  // Comes before diag_stats is read below, so that anything the refresh updates there is used in
  // this frame.
  refresh_diagnostics_summary(app);
  // Nothing until the first count has come in.
  const std::uint64_t records = app.diag_stats ? app.diag_stats->records : 0;
  if (app.diag_stats && records == 0)
    small_label(items, translate_or("settings.diagnostics_empty", "Nothing recorded yet."));
  else
    draw_diagnostics_summary(app);
  space(4);
  diagnostics_clear_button(app, records);
}

void draw_branding_body(GuiApp& app) {
  section_heading(app, SECTION_BRANDING);
  wrapped_text(app.items, translate_or("brand.intro",
                                       "Your name and logo on the share and Request-files pages your recipients and "
                                       "senders see."));
  space(10);
  // Returning here also keeps the editor from starting its cloud load, which it does on its first
  // draw, before anyone is signed in.
  if (!signed_in(app)) {
    card_frame("settings-brand-sign-in", [&] { draw_branding_sign_in(app); }, 14);
    return;
  }
  draw_branding_editor(app);
}

void draw_connection_body(GuiApp& app, bool transfer_running) {
  section_heading(app, SECTION_CONNECTION);
  if (transfer_running) {
    coloured_label(app.items,
                   translate_or("settings.locked_during_transfer",
                                "Connection settings are locked while a transfer is running."),
                   LOCK_AMBER);
    space(8);
  }
  // The three stored route flags are folded into one policy on every frame, so the group starts
  // from what the settings hold now.
  connection_settings_group(app, !transfer_running, route_policy(app.settings));
}

void draw_help_body(GuiApp& app) {
  ItemTable& items = app.items;
  section_heading(app, SECTION_HELP);
  link_label(items, "settings.help_site", translate_or("settings.help_site", "Visit the Quarn website"),
             site_url(SitePage::Home));
  space(4);
  wrapped_text(items, translate_or("settings.help_body",
                                   "Docs, the wire spec and the signaling server all live in the repository."));
  space(18);
  ImGui::Separator();
  space(18);
  heading_label(items, translate_or("settings.about", "About"));
  space(6);
  // The version goes in through a placeholder, so a translation can put it anywhere in the
  // sentence.
  kit_label(items, translate_args("settings.about_version", "quarn {version}", {{"version", APP_VERSION}}));
  kit_label(items, translate_or("app.tagline", "Fast, secure peer-to-peer file transfer."));
  space(4);
  wrapped_text(items, translate_or("settings.about_stack",
                                   "Built with C++23, Boost.Asio, ngtcp2 and GnuTLS, OpenSSL, Dear ImGui and GLFW."),
               true);
}

}  // namespace

// The button only starts the sign-in. The card gives way to the editor once draw_branding_body
// finds an account id in the sign-in state.
void draw_branding_sign_in(GuiApp& app) {
  kit_label(app.items, translate_or("brand.signin", "Sign in to set up branding."));
  if (kit_button(app.items, "settings.sign_in", translate_or("settings.sign_in", "Sign in"))) spawn_sign_in(app);
}

void draw_settings_sections(GuiApp& app) {
  const float pt = pt_scale();
  space(4);
  // The entries touch: each is exactly its 38 points.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  // Centres the label vertically in its entry, which is taller than the text.
  ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0, 0.5f));
  for (std::uint8_t i = 0; i < std::size(SECTIONS); ++i) {
    const std::string label = translate_or(SECTIONS[i].key, SECTIONS[i].english);
    // The index makes the ID unique, so equal translations can't make two entries share a click.
    const std::string id = "settings.section." + std::to_string(i);
    const std::string text = label + "##" + id;
    // A width of 0 lets the entry fill the panel, so the whole row can be clicked.
    if (ImGui::Selectable(text.c_str(), app.settings_section == i, 0, ImVec2(0, 38 * pt))) app.settings_section = i;
    const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
    app.items.add_item({id, std::string(SECTIONS[i].key), label, {min.x, min.y, size.x, size.y}, true});
  }
  // Must match the two pushes above, or the changed spacing would leak into whatever is drawn
  // next.
  ImGui::PopStyleVar(2);
}

void draw_settings_body(GuiApp& app) { settings_page(app, app.transfer_running); }

void settings_page(GuiApp& app, bool transfer_running) {
  switch (app.settings_section) {
    case SECTION_GENERAL: return draw_general_section(app);
    case SECTION_PROFILE: return draw_profile_section(app);
    case SECTION_BRANDING: return draw_branding_body(app);
    case SECTION_CONNECTION: return draw_connection_body(app, transfer_running);
    case SECTION_SECURITY: return draw_security_body(app);
    case SECTION_UPDATE: return draw_update_section(app);
    case SECTION_HELP: return draw_help_body(app);
    // A number outside the enum, such as 7, is put back to General rather than just drawn as such,
    // so that the side list highlights the right entry as well.
    default: app.settings_section = SECTION_GENERAL; return draw_general_section(app);
  }
}

}  // namespace quarn::gui
