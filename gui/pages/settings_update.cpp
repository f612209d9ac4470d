/*
 * Draws the Update section from a copy of the updater's state, with one set of rows for each state
 * that has something to show. Clicks start a check, a download or an install, and the rows follow
 * when a later frame copies the changed state. A running transfer greys both the download and the
 * install button, and a note says why. A check stays possible during a transfer, but not while
 * another check or a download is under way.
 */
#include "gui/pages/settings_update.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include <imgui.h>

#include "core/version.hpp"
#include "gui/app/update_check.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/settings_pieces.hpp"
#include "gui/pages/site_links.hpp"
#include "gui/security/texts.hpp"
#include "gui/update/updater.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {
namespace {

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

// The next text on the button's line, centred on its height.
void beside_button() {
  // Measures the item drawn last, so it must be called right after the button. A button 30 pixels
  // high with 14 pixel text moves the cursor down by 8; the lower bound of 0 keeps text taller
  // than the button from moving up.
  const float button = ImGui::GetItemRectSize().y;
  ImGui::SameLine();
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (button - ImGui::GetTextLineHeight()) / 2));
}

void busy_note(GuiApp& app) {
  wrapped_text(app.items, translate_or("update.busy", "Finish the transfer in progress first — installing closes Quarn."),
               true);
}

// The install call is handed the close flag along with the staged package, since installing ends
// the application. The button is therefore greyed while a transfer runs.
void ready_rows(GuiApp& app, const UpdateReady& ready, bool running) {
  kit_label(app.items, translate_args("update.ready", "Quarn {version} is ready to install.", {{"version", ready.version}}));
  if (kit_button(app.items, "update.install_now_linux", translate_or("update.install_now_linux", "Install (closes Quarn)"),
                 !running))
    install_staged_update(app.update_state, ready, app.close_requested, app.repaint);
  if (running) busy_note(app);
}

}  // namespace

void update_check_row(GuiApp& app, bool busy) {
  if (kit_button(app.items, "settings.check_now", translate_or("settings.check_now", "Check now"), !busy))
    spawn_update_check(app);
  // Reads the button's size, so nothing may be drawn between the two.
  beside_button();
  muted_label(app.items, translate_args("settings.about_version", "quarn {version}", {{"version", APP_VERSION}}));
}

void update_install_row(GuiApp& app, const UpdateAvailable& offer, bool blocked) {
  if (kit_button(app.items, "update.install", translate_or("update.install", "Download update"), !blocked))
    start_update_download(app, offer);
  // Without release notes the row ends here, before the cursor is moved back onto the button's
  // line.
  if (offer.notes_url.empty()) return;
  beside_button();
  link_label(app.items, "update.whats_new", translate_or("update.whats_new", "What's new"), offer.notes_url);
}

void draw_update_section(GuiApp& app) {
  ItemTable& items = app.items;
  heading_label(items, translate_or("settings.sec_update", "Update"));
  space(6);
  // An unset choice shows as off. It is written back only when the box changes, so merely opening
  // the page leaves it unset.
  bool automatic = app.settings.auto_update.value_or(false);
  if (settings_checkbox(items, "settings.auto_update",
                        translate_or("settings.auto_update", "Check for updates automatically"), automatic))
    app.settings.auto_update = automatic;
  // The rows below hold references into this copy, so a click that changes the shared state cannot
  // pull the offer or package away while it is being used. The new state shows from the next frame
  // on.
  const UpdateState state = app.update_state.copy();
  const bool busy = std::holds_alternative<UpdateChecking>(state) || std::holds_alternative<UpdateDownloading>(state);
  update_check_row(app, busy);
  const bool running = app.transfer_running;
  // A state not named in the chain draws nothing, so a new one needs its own branch here to become
  // visible.
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, UpdateChecking>) {
          muted_label(items, translate_or("update.checking", "Checking for updates…"));
        } else if constexpr (std::is_same_v<S, UpdateUpToDate>) {
          muted_label(items, translate_or("update.up_to_date", "You have the latest version."));
        } else if constexpr (std::is_same_v<S, UpdateDownloading>) {
          muted_label(items, translate_or("update.downloading", "Downloading the update…"));
        } else if constexpr (std::is_same_v<S, UpdateAvailable>) {
          kit_label(items, translate_args("update.available", "Quarn {version} is available.", {{"version", s.version}}));
          muted_label(items, s.asset.file);
          update_install_row(app, s, running);
          if (running) busy_note(app);
        } else if constexpr (std::is_same_v<S, UpdateReady>) {
          ready_rows(app, s, running);
        } else if constexpr (std::is_same_v<S, UpdateFailed>) {
          const std::string line = translate_args("update.failed", "Update failed: {error}", {{"error", s.error}});
          // Position 0 wraps at the window's right edge, so a long error stays readable. The pop
          // must follow, or later text would wrap too.
          ImGui::PushTextWrapPos(0);
          coloured_label(items, line, current_palette().warn);
          ImGui::PopTextWrapPos();
        }
      },
      state);
}

}  // namespace quarn::gui
