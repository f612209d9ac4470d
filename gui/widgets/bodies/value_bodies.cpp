#include "gui/widgets/bodies/value_bodies.hpp"

#include <algorithm>
#include <cfloat>
#include <utility>

#include <imgui.h>

#include "gui/format/format.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {
namespace {

float pt() { return ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault->FontSize / 15.0f : 1.0f; }

}  // namespace

std::string package_size_text(std::int64_t bytes) { return format_bytes(std::max<std::int64_t>(bytes, 0)); }

void package_size_cell(ItemTable& items, float width_pt, float height_pt, std::int64_t bytes) {
  const float s = pt();
  const float width = width_pt * s, height = height_pt * s;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, height));
  const std::string text = package_size_text(bytes);
  const Rgba c = weak_text_colour();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(at, ImVec2(at.x + width, at.y + height), true);
  dl->AddText(ImVec2(at.x, at.y + (height - ImGui::GetTextLineHeight()) / 2), IM_COL32(c.r, c.g, c.b, c.a), text.c_str());
  dl->PopClipRect();
  items.add_text(text);
}

std::vector<std::string> split_version_text(std::string_view label) {
  label = label.substr(0, label.find('-'));
  std::vector<std::string> out;
  for (;;) {
    const auto dot = label.find('.');
    out.emplace_back(label.substr(0, dot));
    if (dot == std::string_view::npos) break;
    label.remove_prefix(dot + 1);
  }
  return out;
}

platform::OsResult<platform::RegOutput> run_reg_exe(const std::vector<std::string>& args) {
  return platform::run_reg_command(args);
}

UploadProgress offset_progress_callback(UploadProgress inner, std::uint64_t offset) {
  return [inner = std::move(inner), offset](std::uint64_t done, std::uint64_t total) {
    if (inner) inner(offset + done, total);
  };
}

void min_size_area(float width_pt, float height_pt) {
  const float s = pt();
  ImGui::SetNextWindowSizeConstraints(ImVec2(width_pt * s, height_pt * s), ImVec2(FLT_MAX, FLT_MAX));
}

}  // namespace quarn::gui
