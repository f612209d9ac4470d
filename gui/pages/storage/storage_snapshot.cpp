/*
 * Derives from the storage view what a task may work with, and measures and draws the block of
 * running transfers. The connection snapshot is the gate of the listing, item and transfer
 * starters: without one they start nothing, with one they work on its client copy. Height and
 * drawing are two separate walks over the same transfer rows, so a change to what a row draws
 * needs a matching change in the height sum.
 */
#include "gui/pages/storage/storage_snapshot.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>

#include <imgui.h>

#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {

std::optional<StorageSnapshot> active_connection_snapshot(const StorageView& view) {
  // Selecting another connection is enough to yield none, even while the earlier client is still
  // open.
  if (!view.connected_id || view.connect_busy || !view.selected_id || *view.selected_id != *view.connected_id ||
      view.connecting_id || !view.open_client)
    return std::nullopt;
  return StorageSnapshot{*view.open_client, *view.connected_id, view.browse_generation};
}

std::vector<boost::asio::ip::address> bond_addresses(const StorageView& view) {
  std::vector<boost::asio::ip::address> out;
  if (!view.multiconnect) return out;
  for (const std::string& text : view.bind_addresses) {
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(text, ec);
    // Text that does not parse is skipped; if none parses, the result is empty, as with
    // multiconnect off.
    if (!ec) out.push_back(addr);
  }
  return out;
}

void draw_transfers_header(const StorageView& view, ItemTable& items, StorageAction& action) {
  const std::string n = std::to_string(view.transfer_rows.size());
  kit_label(items, translate_args("s3.transfers_n", "Transfers ({n})", {{"n", n}}));
  ImGui::SameLine();
  if (kit_button(items, "s3.cancel_all", translate_or("s3.cancel_all", "Cancel all"))) action = sa::CancelAllTransfers{};
}

float transfers_panel_height(const StorageView& view, std::size_t rows) {
  if (view.transfer_rows.empty()) return 0;
  const ImGuiStyle& style = ImGui::GetStyle();
  const float frame = ImGui::GetFrameHeight() + style.ItemSpacing.y;
  const float line = ImGui::GetTextLineHeight() + style.ItemSpacing.y;
  float h = 24 * pt_scale() + 4 * style.ItemSpacing.y;
  if (view.transfer_rows.size() > 1) h += frame;
  for (const TransferRecord& r : view.transfer_rows) {
    // Tested before the count drops: 0 leaves only the heading part, 2 adds two rows.
    if (rows-- == 0) break;
    h += 2 * frame + line;
    if (!r.lanes) continue;
    std::lock_guard lock(r.lanes->mutex);
    // One line per lane that lane_lines would return: 3 addresses with 2 counters add two lines.
    if (r.lanes->record) h += line * static_cast<float>(std::min(r.lanes->record->addrs.size(), r.lanes->record->counters.size()));
  }
  return h;
}

void draw_transfers_panel(const StorageView& view, ItemTable& items, StorageAction& action) {
  if (view.transfer_rows.empty()) return;
  const float scale = pt_scale();
  ImGui::Dummy(ImVec2(0, 12 * scale));
  ImGui::Dummy(ImVec2(0, 6 * scale));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 6 * scale));
  if (view.transfer_rows.size() > 1) draw_transfers_header(view, items, action);
  std::optional<std::uint64_t> cancelled;
  for (const TransferRecord& record : view.transfer_rows) {
    ImGui::PushID(static_cast<int>(record.id));
    if (auto id = draw_s3_progress(items, record)) cancelled = id;
    ImGui::PopID();
  }
  if (cancelled) action = sa::CancelTransfer{*cancelled};
}

}  // namespace quarn::gui
