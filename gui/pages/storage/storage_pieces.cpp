// Small pieces of the storage page: the integration list's header, the placeholder without a
// selection, the summary of a saved connection that is not open, the folder field with its chooser
// and the transfer tuning section.
#include "gui/pages/storage/storage_pieces.hpp"

#include <algorithm>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/settings/presets.hpp"
#include "core/text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "gui/pages/storage/storage_paths.hpp"
#include "gui/widgets/bodies/page_bodies.hpp"
#include "gui/widgets/connection.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/layout.hpp"

namespace quarn::gui {

namespace {

void gap(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

void weak(ItemTable& items, const std::string& text) {
  ImGui::TextDisabled("%s", text.c_str());
  items.add_text(text);
}


std::string bucket_label(std::string_view provider_id) {
  const ProviderPreset* preset = s3_provider_preset(provider_id);
  if (!preset) return "Bucket";
  switch (preset->kind) {
    case ProviderKind::AzureBlob: return "Container";
    case ProviderKind::LocalMount: return "Folder path";
    case ProviderKind::GoogleDrive: return "Drive";
    default: return "Bucket";
  }
}

}  // namespace

// The last item's hover text, also while it is greyed; recorded as a drawn text while shown.
void storage_hover(ItemTable& items, const std::string& text) {
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  ImGui::SetTooltip("%s", text.c_str());
  items.add_text(text);
}

void storage_record_last(ItemTable& items, std::string id, std::string key, std::string label) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  const bool enabled = (ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
  items.add_item({std::move(id), std::move(key), std::move(label), {min.x, min.y, size.x, size.y}, enabled});
}

void draw_integrations_header(ItemTable& items, bool& collapsed) {
  const float left = ImGui::GetCursorPosX();
  const float right = left + ImGui::GetContentRegionAvail().x;
  ImGui::AlignTextToFramePadding();
  strong_label(items, translate_or("s3.integrations", "Integrations"));
  const std::string fold = with_font_symbols("\xE2\x9F\xA8");  // ⟨
  const float width = std::max(ImGui::CalcTextSize(fold.c_str()).x + ImGui::GetStyle().FramePadding.x * 2,
                               Metrics::interact_width * pt_scale());
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), right - width));
  if (kit_button(items, "storage.fold_list", fold)) collapsed = true;
}

void draw_no_integration_selected(ItemTable& items) {
  const std::string title = translate_or("s3.no_selection", "Select an integration");
  const std::string hint = translate_or("s3.no_selection_hint", "Choose a saved connection on the left, or create a new one.");
  const float left = ImGui::GetCursorPosX();
  const float width = ImGui::GetContentRegionAvail().x;
  // Heading and hint each in the middle of the pane, a little above its middle.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(48 * pt_scale(), ImGui::GetContentRegionAvail().y * 0.3f));
  auto centred = [&](float text_width) { ImGui::SetCursorPosX(left + std::max(0.0f, (width - text_width) / 2)); };
  ImFont* heading = fonts().heading ? fonts().heading : ImGui::GetFont();
  centred(heading->CalcTextSizeA(heading->FontSize, 1e9f, 0, title.c_str()).x);
  heading_label(items, title);
  centred(ImGui::CalcTextSize(hint.c_str()).x);
  weak(items, hint);
}

std::vector<std::pair<std::string, std::string>> connection_summary_rows(const ConnectionSummary& s) {
  std::vector<std::pair<std::string, std::string>> rows;
  push_detail_row(rows, translate_or("s3.endpoint", "Endpoint"), s.endpoint);
  push_detail_row(rows, bucket_label(s.provider_id), s.bucket);
  push_detail_row(rows, translate_or("s3.region", "Region"), s.region);
  push_detail_row(rows, translate_or("s3.prefix", "Prefix"), s.prefix);
  return rows;
}

void connection_summary(ItemTable& items, const ConnectionSummary& summary) {
  strong_label(items, translate_or("s3.connection_not_active", "Not connected"));
  gap(8);
  const auto rows = connection_summary_rows(summary);
  if (rows.empty()) {
    weak(items, translate_or("s3.no_selection_hint", "Choose a saved connection on the left, or create a new one."));
    return;
  }
  const float s = pt_scale();
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7 * s, 3 * s));
  if (ImGui::BeginTable("##storage_summary", 2, ImGuiTableFlags_SizingFixedFit)) {
    for (const auto& [label, value] : rows) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      weak(items, label);
      ImGui::TableNextColumn();
      kit_label(items, value);
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

void folder_path_chooser(ItemTable& items, std::string_view id, std::string& path, platform::FilePicker& picker,
                         const RepaintHandle& repaint) {
  folder_choice_row(items, id, path, picker, repaint);
}

void draw_multiconnect_switch(StorageView& v, ItemTable& items) {
  const std::string label = with_font_symbols(translate_or("s3.multiconnect", "\xE2\x9B\x93 Multiconnect"));
  ImGui::Checkbox((label + "##storage.multiconnect").c_str(), &v.multiconnect);
  storage_record_last(items, "storage.multiconnect", "s3.multiconnect", label);
  storage_hover(items, translate_or("s3.multiconnect_tip",
                                    "Bond multiple network interfaces: object parts are sent/fetched over different NICs "
                                    "at once. Only helps across genuinely separate uplinks."));
  if (!v.multiconnect) return;
  ImGui::SameLine();
  const std::string n = std::to_string(bond_addresses(v).size());
  weak(items, translate_args("s3.ifaces_selected", "{n} interface(s) selected", {{"n", n}}));
}

void draw_tuning_section(StorageView& v, ItemTable& items, StorageAction& action) {
  draw_tuning_row(v, items, action);
  draw_multiconnect_switch(v, items);
  if (!v.multiconnect) return;
  ImGui::PushID("s3-mc-ifaces");
  ImGui::Indent();
  (void)bond_interface_list(items, v.bind_addresses, v.bond_interfaces);
  ImGui::Unindent();
  ImGui::PopID();
}

}  // namespace quarn::gui
