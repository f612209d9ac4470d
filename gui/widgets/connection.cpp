/*
 * Draws immediate-mode widgets that edit the caller's values in place and report through a return
 * value or flag; nothing is kept here between frames. The interface lists first filter the raw
 * interfaces into candidates, then run one checkbox per candidate with its tick derived from the
 * caller's selection. Checkboxes, radios, codec entries and the card's cross go into the item
 * table through record_last, which reads ImGui's last item and so has to follow its widget
 * directly. Setting words and bytes convert through paired functions that fall back to auto and
 * off.
 */
#include "gui/widgets/connection.hpp"

#include <algorithm>
#include <set>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

// Sizes in points; they are multiplied by pt() before they reach ImGui, which works in pixels.
constexpr float WINDOW_MIN_PT = 400;
constexpr float CLEAR_MAX_PT = 420;
constexpr float CARD_TEXT_MAX_PT = 256;

// Pixels per point, taken from the default font: a body font of 30 px gives 30 / 15 = 2. Without a
// default font the factor is 1.
float pt() {
  const ImFont* body = ImGui::GetIO().FontDefault;
  return body ? body->FontSize / 15.0f : 1.0f;
}

// Reads ImGui's internal item flags, so the answer holds for the moment of the call: false between
// BeginDisabled and EndDisabled.
bool drawing_enabled() { return (ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0; }

// Call it straight after the widget and before EndDisabled, or the entry gets another item's
// rectangle or the wrong enabled state.
void record_last(ItemTable& items, const std::string& id, std::string_view key, std::string_view label) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({id, std::string(key), std::string(label), {min.x, min.y, size.x, size.y}, drawing_enabled()});
}

void weak_text(ItemTable& items, const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
  items.add_text(text);
}

void no_interfaces(ItemTable& items) {
  weak_text(items, translate_or("settings.no_bondable_ifaces", "No bondable IPv4 interfaces found."));
}

// One checkbox: "name  address", ticked as given; whether the user flipped it.
bool interface_box(ItemTable& items, std::string_view prefix, const InterfaceCandidate& c, bool& ticked) {
  const std::string label = c.name + "  " + c.address;
  // The address makes the id, since one interface name can come with several addresses; the prefix
  // keeps the two lists apart. ImGui hides the text after "##" but counts it in the widget's id.
  const std::string id = std::string(prefix) + c.address;
  const bool flipped = ImGui::Checkbox((label + "##" + id).c_str(), &ticked);
  record_last(items, id, "", label);
  items.add_text(label);
  return flipped;
}

}  // namespace

// Takes two passes because an interface's IPv6 entry may come before its IPv4 one: the first
// collects the names that have a usable IPv4 address, the second drops IPv6 entries under those
// names. If eth0 has one address of each kind and eth1 only IPv6, the result is eth0's IPv4 and
// eth1's IPv6 address, in input order.
std::vector<InterfaceCandidate> bondable_addresses(std::span<const NetInterface> interfaces) {
  std::set<std::string, std::less<>> with_v4;
  for (const NetInterface& i : interfaces)
    if (i.up && i.reachable && !i.is_virtual && i.ip.is_v4()) with_v4.insert(i.name);
  std::vector<InterfaceCandidate> out;
  for (const NetInterface& i : interfaces) {
    if (!i.up || !i.reachable || i.is_virtual) continue;
    if (i.ip.is_v6() && with_v4.contains(i.name)) continue;
    out.push_back({i.name, i.ip.to_string()});
  }
  return out;
}

bool bond_interface_list(ItemTable& items, std::vector<std::string>& selected, std::span<const NetInterface> interfaces) {
  const std::vector<InterfaceCandidate> listed = bondable_addresses(interfaces);
  if (listed.empty()) {
    no_interfaces(items);
    return false;
  }
  bool changed = false;
  for (const InterfaceCandidate& c : listed) {
    // Worked out from `selected` in every frame. A click makes ImGui flip this local copy, so
    // after interface_box it holds the new state.
    bool ticked = std::ranges::find(selected, c.address) != selected.end();
    if (!interface_box(items, "iface.", c, ticked)) continue;
    if (ticked)
      selected.push_back(c.address);
    else
      std::erase(selected, c.address);
    changed = true;
  }
  return changed;
}

// The same two passes as bondable_addresses with another filter: virtual interfaces and those not
// marked reachable are let through, and loopback is tested for explicitly.
std::vector<InterfaceCandidate> chooser_candidates(std::span<const NetInterface> interfaces) {
  std::set<std::string, std::less<>> with_v4;
  for (const NetInterface& i : interfaces)
    if (i.up && !i.ip.is_loopback() && i.ip.is_v4()) with_v4.insert(i.name);
  std::vector<InterfaceCandidate> out;
  for (const NetInterface& i : interfaces) {
    if (!i.up || i.ip.is_loopback()) continue;
    if (i.ip.is_v6() && with_v4.contains(i.name)) continue;
    out.push_back({i.name, i.ip.to_string()});
  }
  return out;
}

bool bond_interface_chooser(ItemTable& items, std::span<const NetInterface> interfaces,
                            std::vector<std::string>& selection) {
  const std::vector<InterfaceCandidate> candidates = chooser_candidates(interfaces);
  if (candidates.empty()) {
    no_interfaces(items);
    return false;
  }
  bool changed = false;
  // With candidates A, B and C and an empty selection, unticking B stores A and C; unticking A
  // after that erases it and leaves C.
  for (const InterfaceCandidate& c : candidates) {
    // Read again for each box, as an earlier box in this loop may just have turned the empty
    // selection into an explicit list.
    const bool all = selection.empty();
    bool ticked = all || std::ranges::find(selection, c.address) != selection.end();
    if (!interface_box(items, "bond.", c, ticked)) continue;
    changed = true;
    // A box can only become ticked when the selection is explicit, because with an empty one every
    // box starts ticked. The append therefore never narrows "all" to one address.
    if (ticked) {
      selection.push_back(c.address);
    } else if (all) {
      // Unticking one of "all" keeps every other candidate, in candidate order.
      for (const InterfaceCandidate& other : candidates)
        if (other.address != c.address) selection.push_back(other.address);
    } else {
      std::erase(selection, c.address);
    }
  }
  return changed;
}

// The match is exact and case-sensitive; any other word, the empty one included, gives 0, which
// transport_setting turns into "auto".
std::uint8_t transport_byte(std::string_view setting) {
  if (setting == "quic") return 1;
  if (setting == "https") return 2;
  return 0;
}

// The returned views point at string literals, so they stay valid after the call. A byte above 2
// reads as "auto".
std::string_view transport_setting(std::uint8_t byte) {
  switch (byte) {
    case 1:
      return "quic";
    case 2:
      return "https";
    default:
      return "auto";
  }
}

bool transport_choice(ItemTable& items, bool enabled, std::uint8_t& transport) {
  struct Choice {
    const char* key;
    const char* fallback;
    std::uint8_t value;
  };
  static constexpr Choice CHOICES[] = {
      {"settings.transport_auto", "Auto (UDP, then HTTPS)", 0},
      {"settings.transport_quic", "QUIC (UDP) — fastest", 1},
      {"settings.transport_https", "HTTPS (TCP) — firewall-friendly", 2},
  };
  bool changed = false;
  if (!enabled) ImGui::BeginDisabled();
  for (const Choice& c : CHOICES) {
    const std::string label = translate_or(c.key, c.fallback);
    // RadioButton also reports a click on the radio already chosen; the second test keeps that
    // from counting as a change.
    if (ImGui::RadioButton((label + "##" + c.key).c_str(), transport == c.value) && transport != c.value) {
      transport = c.value;
      changed = true;
    }
    // Recorded before EndDisabled, so greyed radios are entered as disabled.
    record_last(items, c.key, c.key, label);
  }
  if (!enabled) ImGui::EndDisabled();
  return changed;
}

// An unknown word gives 0, so it comes back from codec_setting as "off".
std::uint8_t codec_byte(std::string_view setting) {
  if (setting == "zstd") return 1;
  if (setting == "lz4") return 2;
  return 0;
}

std::string_view codec_setting(std::uint8_t byte) {
  switch (byte) {
    case 1:
      return "zstd";
    case 2:
      return "lz4";
    default:
      return "off";
  }
}

// Unlike transport_choice, this returns true for a click on the codec already set as well.
bool codec_choices(ItemTable& items, std::uint8_t& codec) {
  bool picked = false;
  for (const std::uint8_t value : {std::uint8_t{1}, std::uint8_t{2}}) {
    const std::string name(codec_setting(value));
    if (ImGui::Selectable((name + "##codec." + name).c_str(), codec == value)) {
      codec = value;
      picked = true;
    }
    record_last(items, "codec." + name, "", name);
  }
  return picked;
}

void connection_window_body(ItemTable& items, std::string_view path, bool transfer_running, std::uint8_t& transport,
                            bool& open) {
  const float s = pt();
  // An item without height that holds the content at least 400 pt wide even when the texts are
  // short.
  ImGui::Dummy(ImVec2(WINDOW_MIN_PT * s, 0));
  const std::string current = translate_args("net.current", "Current path: {path}", {{"path", path}});
  kit_label(items, current);
  ImGui::Dummy(ImVec2(0, 8 * s));
  kit_label(items, translate_or("settings.transport", "Transport"));
  // The byte changes as soon as a radio is clicked; OK below only closes the window and has
  // nothing to apply.
  transport_choice(items, !transfer_running, transport);
  if (transfer_running) weak_text(items, translate_or("settings.applies_next_transfer", "Available after the current transfer"));
  ImGui::Dummy(ImVec2(0, 8 * s));
  // OK, centred.
  const std::string ok = translate_or("common.ok", "OK");
  // The width has to be known before the button is drawn. With 400 px free and a 40 px button the
  // cursor moves (400 - 40) / 2 = 180 px; the max with 0 keeps a button wider than the space from
  // being shifted left.
  const float width = std::max(ImGui::CalcTextSize(ok.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x, 40 * s);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - width) / 2));
  ok_button(items, open);
}

void diagnostics_clear_body(ItemTable& items, std::uint64_t records, std::uint64_t bytes, bool& cancel, bool& clear) {
  const float s = pt();
  const std::string n = std::to_string(records);
  // The count is cast to a signed type, so larger values are capped at INT64_MAX instead of
  // turning negative.
  const std::string size = format_bytes(static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX)));
  const std::string body = translate_args(
      "settings.diagnostics_clear_body",
      "This permanently deletes the {n} diagnostic record(s) ({size}) kept on this device. Nothing was ever sent "
      "anywhere, so nothing else is affected.",
      {{"n", n}, {"size", size}});
  // TextWrapped respects a wrap position already set, so lines break at 420 pt and not at the
  // window's edge.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + CLEAR_MAX_PT * s);
  // Passed through "%s" so that a percent sign in a translation is not read as a format.
  ImGui::TextWrapped("%s", body.c_str());
  ImGui::PopTextWrapPos();
  items.add_text(body);
  ImGui::Dummy(ImVec2(0, 12 * s));
  // Both flags are only ever set here, never cleared, and the deletion itself is left to the
  // caller.
  if (kit_button(items, "common.cancel", translate_or("common.cancel", "Cancel"))) cancel = true;
  ImGui::SameLine();
  // Pushed after Cancel is drawn, so only the Clear button turns red. The four pushes must match
  // the pop of 4.
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(185 / 255.0f, 45 / 255.0f, 55 / 255.0f, 1));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(205 / 255.0f, 60 / 255.0f, 70 / 255.0f, 1));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(165 / 255.0f, 35 / 255.0f, 45 / 255.0f, 1));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  if (kit_button(items, "settings.diagnostics_clear", translate_or("settings.diagnostics_clear", "Clear local diagnostics")))
    clear = true;
  ImGui::PopStyleColor(4);
}

void card_header(ItemTable& items, std::size_t index, std::string_view title, std::string_view detail,
                 std::optional<std::size_t>& dismiss) {
  const float s = pt();
  // Measured before the text is drawn, since the cross is placed from the row's original left edge
  // and width.
  const float row_left = ImGui::GetCursorPosX();
  const float row_width = ImGui::GetContentRegionAvail().x;
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(row_left + CARD_TEXT_MAX_PT * s);
  const Rgba strong = strong_text_colour();
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(strong.r / 255.0f, strong.g / 255.0f, strong.b / 255.0f, 1));
  // A string_view need not end in a zero, so its length is passed with it.
  ImGui::TextWrapped("%.*s", static_cast<int>(title.size()), title.data());
  ImGui::PopStyleColor();
  items.add_text(std::string(title));
  if (!detail.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
    ImGui::TextWrapped("%.*s", static_cast<int>(detail.size()), detail.data());
    ImGui::PopStyleColor();
    items.add_text(std::string(detail));
  }
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const std::string cross = "✕";
  // The index in the id keeps the crosses of several cards from sharing one ImGui id.
  const std::string id = "card.dismiss." + std::to_string(index);
  const float width = ImGui::CalcTextSize(cross.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
  // Right-aligns the cross: a row starting at 8 and 300 wide with a 20 px button puts it at 288.
  // The max keeps it from starting left of the row when the space is too narrow.
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), row_left + row_width - width));
  if (ImGui::Button((cross + "##" + id).c_str())) dismiss = index;
  record_last(items, id, "", cross);
}

void close_button(ItemTable& items, bool& open) {
  if (kit_button(items, "common.close", translate_or("common.close", "Close"))) open = false;
}

void ok_button(ItemTable& items, bool& open) {
  if (kit_button(items, "common.ok", translate_or("common.ok", "OK"))) open = false;
}

}  // namespace quarn::gui
