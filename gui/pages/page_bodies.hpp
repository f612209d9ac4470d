#pragma once
// The bodies the central panel frames, each drawn by the page or view that owns it. Those not
// built yet draw nothing here until their owners fill them in.

#include <string>
#include <vector>

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// The Send, Receive and Storages body, below the notices frame.
void draw_transfer_tab(GuiApp& app, bool transfer_active);
// The Send or Receive page's action row, in one horizontal row.
void draw_action_row(GuiApp& app, bool transfer_active);

// The settings view: its section list bound to the chosen section, and the chosen section's body.
void draw_settings_sections(GuiApp& app);
void draw_settings_body(GuiApp& app);

// The activity view's content.
void draw_activity_view(GuiApp& app);

// The speed-test view: the network test's controls and result, its run history, the hardware
// benchmark; and whether a run or a benchmark is under way (the view then redraws every 120 ms).
void draw_speedtest_controls(GuiApp& app);
void draw_speedtest_history(GuiApp& app);
void draw_benchmark_view(GuiApp& app);
bool speedtest_running(GuiApp& app);
bool benchmark_running(GuiApp& app);

// The start page's firewall card, in its own child area.
void firewall_start_card(GuiApp& app);

// The contacts and chat view, behind its sign-in gate.
void draw_chat_gate(GuiApp& app);

// What the cloud and requests views ask of the panel after drawing.
struct ViewRequests {
  bool sign_in = false;
  std::vector<std::string> open_cloud_folders;  // the requests view's "open in cloud", in order
};
ViewRequests draw_cloud_view(GuiApp& app, bool signed_in);
ViewRequests draw_requests_view(GuiApp& app, bool signed_in);
// The cloud view after the Cloud page was chosen for `folder`: its pending action cancelled, the
// folder current, its listing emptied and reloaded when signed in.
void open_cloud_folder(GuiApp& app, const std::string& folder);


}  // namespace quarn::gui
