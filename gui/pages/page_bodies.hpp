#pragma once
// The bodies the central panel frames, each drawn by the page or view that owns it. Those not
// built yet draw nothing here until their owners fill them in.

#include <optional>
#include <string>
#include <vector>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// What the Send and Receive pages place from other views.
// The compression setting with its tip (and the next-transfer note while a transfer runs); the
// switch turns compression back on with the codec chosen last (gui/pages/connection_window.cpp).
void compress_setting_row(GuiApp& app, bool running);
// The Storages page's view.
void draw_storage_view(GuiApp& app);
// The card of a transfer that belongs to the other page (or its strip, once kept).
void draw_transfer_conflict(GuiApp& app);
// The Send page's choice of the person to send to, in place of the code.
void draw_offer_target(GuiApp& app);
// Starts the speed-test run just asked for.
void start_speedtest_run(GuiApp& app);

// The settings view: its section list bound to the chosen section, and the chosen section's body
// (gui/pages/settings_page.cpp).
void draw_settings_sections(GuiApp& app);
void draw_settings_body(GuiApp& app);
// What the settings sections place from their owners: the Profile and Update sections, the
// signed-in branding editor and the diagnostics summary line (shown while records exist).
void draw_profile_section(GuiApp& app);
void draw_update_section(GuiApp& app);
void draw_branding_editor(GuiApp& app);
void draw_diagnostics_summary(GuiApp& app);

// The speed-test view: the network test's controls and result, its run history (a section that
// folds, open at first, over the exports, the filter and the table), the hardware benchmark; and
// whether a run or a benchmark is under way (the view then redraws every 120 ms).
void draw_speedtest_controls(GuiApp& app);
void draw_speedtest_history(GuiApp& app);
void draw_speedtest_runs(GuiApp& app);
void draw_benchmark_view(GuiApp& app);
bool speedtest_running(GuiApp& app);
bool benchmark_running(GuiApp& app);

// The start page's firewall card, in its own child area.
void firewall_start_card(GuiApp& app);

// The contacts and chat view, behind its sign-in gate (gui/pages/contacts/chat_gate.cpp).
void draw_chat_gate(GuiApp& app);

// What the cloud and requests views ask of the panel after drawing.
struct ViewRequests {
  bool sign_in = false;
  std::vector<std::string> open_cloud_folders;  // the requests view's "open in cloud", in order
};
ViewRequests draw_cloud_view(GuiApp& app, bool signed_in);
ViewRequests draw_requests_view(GuiApp& app, Frame& frame, bool signed_in);
// The cloud view after the Cloud page was chosen for `folder`: its pending action cancelled, the
// folder current, its listing emptied and reloaded when signed in.
void open_cloud_folder(GuiApp& app, const std::string& folder);
// The cloud page's transport line ("Transport: HTTPS", and the QUIC-uploads note); none while the
// cloud connection's details are not known.
std::optional<std::string> cloud_protocol_label(GuiApp& app);


}  // namespace quarn::gui
