/*
 * Opens web and mail links through one replaceable opener and draws clickable link labels.
 * open_link filters the address and open_mail_link checks the prefix; both then go through
 * hand_over, which calls the installed opener or, when that is empty, the system browser.
 * opener_mu guards the shared opener.
 */
#include "gui/pages/site_links.hpp"

#include <mutex>
#include <utility>

#include <imgui.h>

#include "gui/app/view_helpers.hpp"
#include "gui/widgets/palette.hpp"
#include "platform/browser.hpp"

namespace quarn::gui {
namespace {

std::mutex opener_mu;
LinkOpener& opener() {
  static LinkOpener o;
  return o;
}

}  // namespace

LinkOpener set_link_opener(LinkOpener o) {
  std::lock_guard lock(opener_mu);
  return std::exchange(opener(), std::move(o));
}

namespace {

void hand_over(std::string_view url) {
  // The opener is copied under the lock and called after its release, so an opener may itself call
  // set_link_opener without deadlocking on opener_mu.
  LinkOpener o;
  {
    std::lock_guard lock(opener_mu);
    o = opener();
  }
  if (o) {
    o(std::string(url));
  } else {
    platform::open_in_browser(std::string(url));
  }
}

}  // namespace

bool open_link(std::string_view url) {
  if (!browser_link_allowed(url)) return false;
  hand_over(url);
  return true;
}

bool open_mail_link(std::string_view target) {
  if (!target.starts_with("mailto:")) return false;
  hand_over(target);
  return true;
}

void link_label(ItemTable& items, std::string_view key, std::string_view text, const std::string& url) {
  const Rgba c = current_palette().hyperlink;
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(c.r, c.g, c.b, c.a));
  ImGui::PushTextWrapPos(-1.0f);  // a link is never broken over lines
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  // Hover state and rectangle belong to the last item, the text above, so they are read before
  // another item is added.
  const bool hovered = ImGui::IsItemHovered();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax(), size = ImGui::GetItemRectSize();
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y), max, IM_COL32(c.r, c.g, c.b, c.a));
  }
  items.add_item({std::string(key), std::string(key), std::string(text), {min.x, min.y, size.x, size.y}, true});
  if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) open_link(url);
}

}  // namespace quarn::gui
