// The open connection's tuning row (parallelism, auto-tune, speed test and the last result) and the
// "•••" menu of a saved connection.
#include <algorithm>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/storage/storage_browser.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "gui/pages/storage/storage_pieces.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {

namespace {

// Colour of the speed test's result line. The label takes this Rgba as it is, while REMOVE_RED
// below goes through vec_of because ImGui's style stack wants floats.
constexpr Rgba RESULT_GREEN{90, 170, 100, 255};
constexpr Rgba REMOVE_RED{200, 70, 70, 255};
constexpr std::uint32_t MIN_PARALLEL = 1;
// Upper end of the parallelism field. The Autotuned handler in storage_view.cpp caps its value
// with a literal 32, so the two limits have to change together.
constexpr std::uint32_t MAX_PARALLEL = 32;


// Maps 0–255 channels to ImGui's 0–1 range: 200 becomes about 0.784 and 255 becomes 1.
ImVec4 vec_of(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

}  // namespace

// Draws the row from left to right and works in two ways: the parallelism field writes straight
// into the view, while the buttons only put a request into `action`. When neither button is
// pressed, `action` keeps what the caller or an earlier widget stored there.
void draw_tuning_row(StorageView& v, ItemTable& items, StorageAction& action) {
  const bool busy = storage_browser_busy(v);
  ImGui::AlignTextToFramePadding();
  kit_label(items, translate_or("s3.parallel", "Parallel:"));
  storage_hover(items, translate_or("s3.parallel_tip", "Concurrent connections (multipart parts / ranged GETs)"));
  ImGui::SameLine();
  // The field stays live while a measurement runs: the next transfer takes whatever it shows.
  std::uint32_t parallel = std::clamp(v.parallelism, MIN_PARALLEL, MAX_PARALLEL);
  ImGui::SetNextItemWidth(48 * pt_scale());
  // The data type has to match the std::uint32_t behind all three pointers, since ImGui reads them
  // untyped. A speed of 0.25 means about four pixels of dragging per step, and AlwaysClamp holds
  // typed values to the range too, not just dragged ones.
  ImGui::DragScalar("##s3.parallel_value", ImGuiDataType_U32, &parallel, 0.25f, &MIN_PARALLEL, &MAX_PARALLEL, "%u",
                    ImGuiSliderFlags_AlwaysClamp);
  storage_record_last(items, "s3.parallel_value", "s3.parallel_value", std::to_string(parallel));
  // Written back every frame, touched or not, so an out-of-range stored value is corrected by
  // drawing the row: 0 becomes 1 and 100 becomes 32.
  v.parallelism = std::clamp(parallel, MIN_PARALLEL, MAX_PARALLEL);
  ImGui::SameLine();
  if (kit_button(items, "s3.auto", translate_or("s3.auto", "Auto"), !busy)) action = sa::Autotune{};
  storage_hover(items, translate_or("s3.auto_tip",
                            "Probe the link and pick a good parallelism.\nOne-time only (never runs on its own) "
                            "\xE2\x80\x94 uses ~170 MB of traffic."));
  ImGui::SameLine();
  const std::string speedtest = with_font_symbols(translate_or("s3.speedtest", "\xE2\x9A\xA1 Speedtest"));
  if (kit_button(items, "s3.speedtest", speedtest, !busy)) action = sa::RunSpeedTest{};
  storage_hover(items, translate_or("s3.speedtest_tip", "Measure upload/download throughput to this bucket (16 MiB each way)"));
  // The spinner takes the place of the last result, which stays in the view and shows again if the
  // run ends without a new one. If both flags are set, the tuning text wins.
  if (v.autotune_busy || v.speedtest_busy) {
    ImGui::SameLine();
    spinner(14);
    ImGui::SameLine();
    muted_label(items, v.autotune_busy ? translate_or("s3.tuning", "tuning\xE2\x80\xA6")
                                       : translate_or("s3.testing", "testing\xE2\x80\xA6"));
  } else if (v.speed_result) {
    ImGui::SameLine();
    // Formatted every frame, so a change of units shows at once.
    coloured_label(items,
                   translate_args("s3.speedtest_result", "\xE2\x86\x91 {up}   \xE2\x86\x93 {down}",
                                  {{"up", format_rate(v.speed_result->upload_bytes_per_sec)},
                                   {"down", format_rate(v.speed_result->download_bytes_per_sec)}}),
                   RESULT_GREEN);
  }
}

// Draws the contents of a popup the caller has already begun; CloseCurrentPopup relies on that.
// `index` is carried unchanged into the action, so it must be the connection's position in the
// saved list.
void draw_connection_menu(ItemTable& items, bool may_change, std::uint32_t index, StorageAction& action) {
  const std::string why = translate_or("s3.finish_transfers_first",
                                       "Finish or cancel active transfers before changing this integration.");
  if (kit_button(items, "common.edit", translate_or("common.edit", "Edit"), may_change)) {
    action = sa::EditConnection{index};
    ImGui::CloseCurrentPopup();
  }
  if (!may_change) storage_hover(items, why);
  ImGui::Separator();
  ImGui::PushStyleColor(ImGuiCol_Text, vec_of(REMOVE_RED));
  // The click is kept in a variable so that the red text colour is popped before the tooltip is
  // drawn, and on every path.
  const bool removed = kit_button(items, "s3.remove_integration", translate_or("s3.remove_integration", "Remove"),
                                  may_change);
  ImGui::PopStyleColor();
  if (!may_change) storage_hover(items, why);
  if (removed) {
    // This only asks for the removal; ConfirmRemoveConnection is a separate action.
    action = sa::AskRemoveConnection{index};
    ImGui::CloseCurrentPopup();
  }
}

}  // namespace quarn::gui
