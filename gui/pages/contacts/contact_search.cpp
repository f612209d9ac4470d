#include "gui/pages/contacts/contact_search.hpp"

#include <algorithm>

#include <imgui.h>

#include "core/display_text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/tags/pieces/chat_pieces.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

bool matches(std::string_view handle, std::string_view query) {
  return query.empty() || handle.find(query) != std::string_view::npos;
}

void pick_entry(ItemTable& items, const std::string& handle, std::optional<std::string>& target) {
  const std::string label = handle_label(handle);
  const std::string id = "contacts.pick." + handle;
  ImGui::PushID(id.c_str());
  // The handle is drawn as plain text beside an empty selectable, so that nothing in it (a "##" the
  // hub sent back) is read as an id.
  const float x = ImGui::GetCursorPosX();
  if (ImGui::Selectable("##pick", false, ImGuiSelectableFlags_AllowItemOverlap)) target = handle;
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  ImGui::SameLine(x);
  ImGui::TextUnformatted(label.c_str());
  ImGui::PopID();
  items.add_item({id, "", label, {min.x, min.y, size.x, size.y}, true});
}

// The heading and the matching handles; whether any matched.
bool section(ItemTable& items, const char* key, const char* fallback, const std::vector<std::string>& handles,
             std::string_view query, std::optional<std::string>& target) {
  const bool any = std::ranges::any_of(handles, [&](const std::string& h) { return matches(h, query); });
  if (!any) return false;
  muted_label(items, translate_or(key, fallback));
  for (const std::string& h : handles)
    if (matches(h, query)) pick_entry(items, h, target);
  return true;
}

}  // namespace

std::vector<std::string> recent_handles(const std::vector<PinnedEntry>& pins, const std::vector<std::string>& trusted,
                                        const std::optional<std::string>& my_tag) {
  std::vector<std::string> out;
  for (const PinnedEntry& p : pins) {
    if (std::ranges::find(trusted, p.tag) != trusted.end() || (my_tag && *my_tag == p.tag)) continue;
    if (std::ranges::find(out, p.tag) == out.end()) out.push_back(p.tag);
  }
  return out;
}

void contact_search_list(ItemTable& items, const ContactSearch& in, std::optional<std::string>& target) {
  if (!section(items, "contacts.trusted", "Trusted contacts", in.trusted, in.query, target) && in.contacts_loading)
    contacts_loading_row(items, in.repaint);
  // A handle both trusted and pinned lists only among the trusted.
  std::vector<std::string> recent;
  for (const std::string& h : in.recent)
    if (std::ranges::find(in.trusted, h) == in.trusted.end()) recent.push_back(h);
  section(items, "contacts.recent", "Recent", recent, in.query, target);

  const bool known = std::ranges::find(in.trusted, in.query) != in.trusted.end() ||
                     std::ranges::find(recent, in.query) != recent.end();
  if (in.query.empty() || known) return;
  if (in.lookup_running) {
    contacts_loading_row(items, in.repaint);
    return;
  }
  if (!in.lookup || !*in.lookup || (*in.lookup)->handle != in.query) return;
  const LookupOutcome& last = **in.lookup;
  if (std::holds_alternative<LookupNotFound>(last.result)) {
    kit_label(items, translate_or("contacts.not_found", "No such tag."));
  } else if (const auto* failed = std::get_if<LookupFailed>(&last.result)) {
    kit_label(items, failed->text);
  } else {
    const auto& found = std::get<LookupFound>(last.result);
    pick_entry(items, found.tag, target);
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(in.note_colour.r, in.note_colour.g, in.note_colour.b, in.note_colour.a));
    small_label(items, translate_or("contacts.not_contact_note", "Not one of your contacts yet."));
    ImGui::PopStyleColor();
  }
}

}  // namespace quarn::gui
