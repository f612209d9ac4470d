/*
 * Runs one frame as a fixed table of steps, each a name and a plain function over the application
 * record and the frame. Steps hand data on through those two arguments, so what an early step
 * stores can be read by a later one in the same frame, and moving a step can delay its effect by a
 * frame. The lists of drawn items and dialog windows are emptied before the first step, filled
 * while the steps draw, and read by the last step, which raises the dialogs and writes the debug
 * output.
 */
#include "gui/app/frame_update.hpp"

#include <array>

#include "gui/app/branding_results.hpp"
#include "gui/app/chat_upkeep.hpp"
#include "gui/app/claim_dialog.hpp"
#include "gui/app/confirm_dialogs.hpp"
#include "gui/app/debug_output.hpp"
#include "gui/app/dialog_layer.hpp"
#include "gui/app/dropped_files.hpp"
#include "gui/app/frame_start.hpp"
#include "gui/app/info_windows.hpp"
#include "gui/app/layout.hpp"
#include "gui/app/modal_dialogs.hpp"
#include "gui/app/notices.hpp"
#include "gui/app/palette_step.hpp"
#include "gui/app/person_offers.hpp"
#include "gui/app/portal_upkeep.hpp"
#include "gui/app/rate_meter.hpp"
#include "gui/app/sas_dialog.hpp"
#include "gui/app/settings_write.hpp"
#include "gui/app/tag_upkeep.hpp"
#include "gui/app/transfer_notices.hpp"
#include "gui/app/update_notices.hpp"
#include "gui/pages/tag_events.hpp"

namespace quarn::gui {
namespace {

// Step 60: the dialogs go in front of the panels, and the frame's items go to the debug folder.
void finish_frame(GuiApp& app, Frame& frame) {
  // Windows noted as A and then B are raised B first and A second, leaving A in front. Called
  // before the panels, this could leave a dialog behind one of them.
  raise_dialog_windows(app);
  // The item list is complete only now; written from an earlier step, items.json would lack
  // whatever the later steps add.
  write_debug_items(app, frame);
}

// The order is the frame's contract: dialogs (7-16, 27) before the panels (54-58), each result
// consumed at its own step, the repaint decision last.
constexpr std::array<FrameStep, 60> STEPS{{
    // Account, dialogs and windows.
    {"refresh_account", refresh_account},
    {"start_profile_key_fetch", start_profile_key_fetch},
    {"fit_window", fit_window},
    {"take_bench_result", take_bench_result},
    {"draw_toast", draw_toast},
    {"decide_dialog_in_front", decide_dialog_in_front},
    {"security_level_dialog", security_level_dialog},
    {"show_sas_confirmations", show_sas_confirmations},
    {"incoming_offer_dialog", incoming_offer_dialog},
    {"stop_transfer_dialog", stop_transfer_dialog},
    {"profile_reset_dialog", profile_reset_dialog},
    {"clear_diagnostics_dialog", clear_diagnostics_dialog},
    {"speedtest_window", speedtest_window},
    {"account_window", account_window},
    {"firewall_window", firewall_window},
    {"connection_window", connection_window},
    {"tag_upkeep", tag_upkeep},
    // Results of background work, notices and offers.
    {"handle_tag_events", handle_tag_events},
    {"apply_tag_enabled_report", apply_tag_enabled_report},
    {"hand_over_toasts", hand_over_toasts},
    {"take_portal_results", take_portal_results},
    {"schedule_portal_refresh", schedule_portal_refresh},
    {"cards_for_new_packages", cards_for_new_packages},
    {"take_branding_results", take_branding_results},
    {"branding_settings_closed", branding_settings_closed},
    {"move_tag_notices", move_tag_notices},
    {"handle_claim_dialog", handle_claim_dialog},
    {"forget_offer_on_reset", forget_offer_on_reset},
    {"take_offer_create_result", take_offer_create_result},
    {"expire_outgoing_offer", expire_outgoing_offer},
    {"take_accepted_outgoing_offers", take_accepted_outgoing_offers},
    {"take_closed_offer_ids", take_closed_offer_ids},
    {"take_accepted_incoming_offer", take_accepted_incoming_offer},
    {"clear_receive_badge", clear_receive_badge},
    {"rebuild_chat_on_sign_out", rebuild_chat_on_sign_out},
    {"poll_contacts", poll_contacts},
    {"read_window_focus", read_window_focus},
    {"take_chat_events", take_chat_events},
    {"cards_for_tag_events", cards_for_tag_events},
    {"write_settings", write_settings},
    {"clear_conflict_kept_page", clear_conflict_kept_page},
    {"cards_for_confirmations", cards_for_confirmations},
    {"draw_notice_cards", draw_notice_cards},
    {"replace_person_room_code", replace_person_room_code},
    {"update_rate_meter", update_rate_meter},
    {"refresh_interfaces", refresh_interfaces},
    {"reload_avatar", reload_avatar},
    // Transfer notices, updates and the window.
    {"move_transfer_notices", move_transfer_notices},
    {"show_update_notices", show_update_notices},
    {"advance_host_queue", advance_host_queue},
    {"handle_dropped_files", handle_dropped_files},
    {"apply_palette", apply_palette},
    {"draw_drop_overlay", draw_drop_overlay},
    {"draw_status_bar_panel", draw_status_bar_panel},
    {"draw_sidebar_panel", draw_sidebar_panel},
    {"apply_shortcuts", apply_shortcuts},
    {"apply_escape", apply_escape},
    {"draw_page_area_panel", draw_page_area_panel},
    {"decide_repaint", decide_repaint},
    {"finish_frame", finish_frame},
}};

}  // namespace

// The span views a constant with static lifetime, so it stays valid for the whole run. Indexes
// start at 0 while the step numbers in comments start at 1: step 60 is at index 59.
std::span<const FrameStep> frame_steps() { return STEPS; }

void frame_update(GuiApp& app, Frame& frame) {
  // Counted before the steps run, so the debug files written by the last step carry this frame's
  // number.
  ++app.frame_number;
  // Without this the items of earlier frames would pile up and be reported as if still on screen.
  app.items.clear();
  // ImGui keeps a window's record after its dialog is no longer drawn, so an old ID left in the
  // list could still be found and raised.
  app.dialog_windows.clear();
  // No step can cut the frame short by returning; one with nothing to do just returns, as the
  // dialogs do while their flag is off. The array's length is part of its type: removing an entry
  // without lowering the 60 would leave a last entry with a null function, which this loop would
  // call.
  for (const FrameStep& step : STEPS) step.run(app, frame);
}

}  // namespace quarn::gui
