/*
 * Draws the connection settings group and the smaller pieces that the settings sections share,
 * such as the recorded checkbox, the option lists and the signed-out header. Most choices make the
 * same round trip on each frame: the stored text becomes a small code, the code picks the text on
 * the closed drop-down, and a pick from the open list is turned back into stored text. List
 * positions serve as those codes, so the order of the option tables matters. Widgets are also
 * recorded in the item table with their rectangle and enabled state.
 */
#include "gui/pages/settings_pieces.hpp"

#include <algorithm>
#include <cstdio>
#include <span>
#include <vector>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "gui/app/view_helpers.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/security/texts.hpp"
#include "gui/settings/settings_bridge.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {
namespace {

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

// Call it right after the widget, before another item replaces the last one. The enabled state is
// the caller's word; nothing here checks it against ImGui.
void record_last(ItemTable& items, std::string id, std::string key, std::string label, bool enabled) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({std::move(id), std::move(key), std::move(label), {min.x, min.y, size.x, size.y}, enabled});
}

// Adds no item of its own and neither does record_last, so the two can follow a widget in either
// order.
void tip(std::string_view key, std::string_view fallback) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", translate_or(key, fallback).c_str());
}

struct Choice {
  std::string_view key;
  std::string_view english;
};

// The position is the RoutePolicy code, so a new or moved entry needs the enum changed with it.
constexpr Choice ROUTES[] = {
    {"settings.route_auto", "Automatic — direct, then fallback"},
    {"settings.route_direct", "Direct only — no relay"},
    {"settings.route_relay", "Relay only"},
    {"settings.route_turn", "TURN relay only"},
};
// The position is the code that TRANSPORT_TEXTS translates; entry 0 is also the one used for an
// unknown stored text.
constexpr Choice TRANSPORTS[] = {
    {"settings.transport_auto", "Auto (UDP, then HTTPS)"},
    {"settings.transport_quic", "QUIC (UDP) — fastest"},
    {"settings.transport_https", "HTTPS (TCP) — firewall-friendly"},
};

// One selectable entry per label; `value` takes the clicked one's index.
bool option_list(ItemTable& items, std::string_view id, std::span<const std::string> labels, std::uint8_t& value) {
  bool changed = false;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // The index goes into the ID, as in "settings.transport.1", so equal labels stay separate.
    const std::string entry_id = std::string(id) + "." + std::to_string(i);
    const std::string text = labels[i] + "##" + entry_id;
    // Picking the entry already chosen is no change, so callers don't store anything for it. The
    // index is kept in 8 bits, which limits a list to 256 entries.
    if (ImGui::Selectable(text.c_str(), value == i) && value != i) {
      value = static_cast<std::uint8_t>(i);
      changed = true;
    }
    record_last(items, entry_id, "", labels[i], true);
  }
  return changed;
}

// Built anew whenever the options are drawn, so a change of language needs no cache to be dropped.
std::vector<std::string> translated(std::span<const Choice> choices) {
  std::vector<std::string> out;
  for (const Choice& c : choices) out.push_back(translate_or(c.key, c.english));
  return out;
}

// A drop-down `width` points wide showing `face`; its list drawn by `list` while open.
template <class List>
bool drop_down(ItemTable& items, std::string_view id, std::string_view key, const std::string& face, float width,
               bool enabled, List list) {
  bool changed = false;
  ImGui::SetNextItemWidth(width * pt_scale());
  const std::string label = "##" + std::string(id);
  // The list is built only while it is open, and EndCombo may be called only when BeginCombo
  // returned true.
  if (ImGui::BeginCombo(label.c_str(), face.c_str())) {
    changed = list();
    ImGui::EndCombo();
  }
  // Records the closed box with the text it was drawn with; a new pick appears there on the next
  // frame.
  record_last(items, std::string(id), std::string(key), face, enabled);
  return changed;
}

void group_heading(ItemTable& items, std::string_view key, std::string_view english) {
  heading_label(items, translate_or(key, english));
}

}  // namespace

// The flags can contradict each other, so the order of the tests decides: force_turn beats relay,
// and relay beats no_fallback. With relay and no_fallback both true the answer is ROUTE_RELAY.
// Unset flags count as false.
RoutePolicy route_policy(const AppSettings& s) {
  if (s.force_turn.value_or(false)) return ROUTE_TURN;
  if (s.relay.value_or(false)) return ROUTE_RELAY;
  if (s.no_fallback.value_or(false)) return ROUTE_DIRECT;
  return ROUTE_AUTO;
}

// Writes all three flags, so at most one is true afterwards and route_policy reads back the same
// policy. ROUTE_AUTO leaves all three false.
void store_route_policy(AppSettings& s, RoutePolicy policy) {
  s.force_turn = policy == ROUTE_TURN;
  s.relay = policy == ROUTE_RELAY;
  s.no_fallback = policy == ROUTE_DIRECT;
}

// ImGui flips value on a click, and storing it is up to the caller. enabled only goes into the
// record: to grey the box out, the caller must also wrap the call in BeginDisabled.
bool settings_checkbox(ItemTable& items, std::string_view key, std::string_view label, bool& value, bool enabled) {
  const std::string text = std::string(label) + "##" + std::string(key);
  const bool changed = ImGui::Checkbox(text.c_str(), &value);
  record_last(items, std::string(key), std::string(key), std::string(label), enabled);
  return changed;
}

bool route_policy_options(ItemTable& items, std::uint8_t& policy) {
  const auto labels = translated(ROUTES);
  return option_list(items, "settings.route_policy", labels, policy);
}

// The position in CIPHER_NAMES is the cipher code, so that list must keep the order of
// CIPHER_TEXTS.
bool cipher_options(ItemTable& items, std::uint8_t& cipher) {
  const std::vector<std::string> labels(std::begin(CIPHER_NAMES), std::end(CIPHER_NAMES));
  return option_list(items, "settings.encryption", labels, cipher);
}

// Any code but 2 reads as zstd, the code 0 for "off" included.
std::string_view codec_face(std::uint8_t codec) { return codec == 2 ? "lz4" : "zstd"; }

std::string level_face(std::uint8_t level) {
  switch (level) {
    case 0: return translate_or("common.fast", "fast");
    case 1: return translate_or("common.default", "default");
    default: return translate_or("common.max", "max");
  }
}

// Works on the caller's copies and stores nothing. settings_changed is only ever set to true, so
// the caller has to start it at false. With on false both pickers are greyed out but still show
// their values.
void compression_pickers(ItemTable& items, bool on, std::uint8_t& codec, std::uint8_t& level, bool& settings_changed) {
  const float pt = pt_scale();
  ImGui::BeginDisabled(!on);
  const std::string face(codec_face(codec));
  ImGui::SetNextItemWidth(90 * pt);
  const bool codec_open = ImGui::BeginCombo("##settings.compress_codec", face.c_str());
  // Recorded before the list is drawn, because the list's entries become the last item in their
  // turn.
  record_last(items, "settings.compress_codec", "", face, on);
  if (codec_open) {
    const std::vector<std::string> labels = {"zstd", "lz4"};
    // The list has no entry for "off", so positions are one less than codes: lz4 is code 2 at
    // position 1, and picking zstd at position 0 gives code 1.
    std::uint8_t index = codec == 2 ? 1 : 0;
    if (option_list(items, "settings.compress_codec", labels, index)) {
      codec = static_cast<std::uint8_t>(index + 1);
      settings_changed = true;
    }
    ImGui::EndCombo();
  }
  ImGui::SameLine();
  const std::string level_text = level_face(level);
  // A long translation widens the box beyond 90 points. At scale 1, a text 60 wide with a frame
  // height of 20 needs 60 + 40 = 100, which wins over 90.
  ImGui::SetNextItemWidth(std::max(90 * pt, ImGui::CalcTextSize(level_text.c_str()).x + ImGui::GetFrameHeight() * 2));
  const bool level_open = ImGui::BeginCombo("##settings.compress_level", level_text.c_str());
  record_last(items, "settings.compress_level", "", level_text, on);
  if (level_open) {
    const std::vector<std::string> labels = {level_face(0), level_face(1), level_face(2)};
    // Levels above 2 are treated as 2, in line with level_face, which shows them as max.
    std::uint8_t index = std::min<std::uint8_t>(level, 2);
    if (option_list(items, "settings.compress_level", labels, index)) {
      level = index;
      settings_changed = true;
    }
    ImGui::EndCombo();
  }
  ImGui::EndDisabled();
}

bool language_options(ItemTable& items, std::string& language) {
  bool changed = false;
  // The ID is made from the language code, so adding or moving languages leaves the other entries'
  // IDs alone. Only picking a different language counts as a change.
  auto entry = [&](std::string_view code, const std::string& name) {
    const std::string id = "settings.language." + std::string(code);
    const std::string text = name + "##" + id;
    if (ImGui::Selectable(text.c_str(), language == code) && language != code) {
      language = std::string(code);
      changed = true;
    }
    record_last(items, id, "", name, true);
  };
  entry("auto", translate_or("settings.language_auto", "Auto (System)"));
  for (const Language& l : LANGUAGES) entry(l.code, std::string(l.native_name));
  return changed;
}

void speed_limit_row(ItemTable& items, double& mbps, bool enabled) {
  ImGui::AlignTextToFramePadding();
  kit_label(items, translate_or("settings.speed_limit", "Speed limit:"));
  ImGui::SameLine();
  const double lo = 0, hi = 100000;
  ImGui::SetNextItemWidth(160 * pt_scale());
  ImGui::DragScalar("##settings.speed_limit", ImGuiDataType_Double, &mbps, 1.0f, &lo, &hi, "%.1f Mbit/s",
                    ImGuiSliderFlags_AlwaysClamp);
  // ImGui clamps only what the user edits. This also covers a value that came in out of range: -5
  // becomes 0 and so reads as unlimited, 250000 becomes 100000.
  mbps = std::clamp(mbps, lo, hi);
  record_last(items, "settings.speed_limit", "settings.speed_limit", "", enabled);
  tip("settings.speed_limit_tip",
      "Cap the total upload rate across all links. 0 = unlimited. Takes effect when you start hosting.");
  if (mbps <= 0) {
    ImGui::SameLine();
    ImGui::TextDisabled("%s", translate_or("settings.unlimited", "(unlimited)").c_str());
    // TextDisabled draws without recording, so the text is added to the table by hand.
    items.add_text(translate_or("settings.unlimited", "(unlimited)"));
  }
}

// policy is a copy that the route list changes; the result goes out through store_route_policy,
// not to the caller. The group, item width, wrap position and disabled state opened here are
// closed in reverse order at the end, so an early return in between would leave ImGui's stacks
// unbalanced.
void connection_settings_group(GuiApp& app, bool enabled, std::uint8_t policy) {
  ItemTable& items = app.items;
  AppSettings& s = app.settings;
  const float pt = pt_scale();
  ImGui::BeginGroup();
  ImGui::PushItemWidth(620 * pt);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 620 * pt);
  ImGui::BeginDisabled(!enabled);

  group_heading(items, "settings.route_policy", "Connection policy");
  space(4);
  const auto routes = translated(ROUTES);
  drop_down(items, "settings.route_policy", "settings.route_policy", routes[std::min<std::size_t>(policy, 3)], 320,
            enabled, [&] { return route_policy_options(items, policy); });
  tip("settings.route_policy_tip", "Choose one clear connection strategy. Automatic is recommended.");
  // Runs on every draw, not only after a pick, so contradictory flags are tidied as soon as the
  // group is shown. The limit of 3 matches the last entry of ROUTES.
  store_route_policy(s, static_cast<RoutePolicy>(std::min<std::uint8_t>(policy, 3)));
  space(8);

  group_heading(items, "settings.transport", "Transport");
  // An unknown stored text is shown as entry 0, but is replaced only when the user picks
  // something.
  std::uint8_t transport = TRANSPORT_TEXTS.code(s.transport.value_or("auto")).value_or(0);
  const auto transports = translated(TRANSPORTS);
  if (drop_down(items, "settings.transport", "settings.transport", transports[transport], 320, enabled,
                [&] { return option_list(items, "settings.transport", transports, transport); }))
    s.transport = std::string(TRANSPORT_TEXTS.text(transport));
  tip("settings.transport_tip",
      "Auto tries UDP (QUIC) first, then HTTPS (TCP) if UDP is blocked — recommended. QUIC forces UDP (fastest); "
      "HTTPS forces TCP (firewall-friendly). A forced choice must match on BOTH peers.");
  space(8);

  group_heading(items, "settings.encryption", "Encryption");
  std::uint8_t cipher = CIPHER_TEXTS.code(s.cipher.value_or("auto")).value_or(0);
  if (drop_down(items, "settings.encryption", "settings.encryption", std::string(CIPHER_NAMES[cipher]), 320, enabled,
                [&] { return cipher_options(items, cipher); }))
    s.cipher = std::string(CIPHER_TEXTS.text(cipher));
  tip("settings.encryption_tip",
      "Every transfer is already encrypted end-to-end with TLS 1.3. This picks WHICH AEAD cipher to use. Auto "
      "negotiates the best and always interoperates — recommended. AES-128/256-GCM are fastest on CPUs with AES-NI; "
      "ChaCha20-Poly1305 is fastest without it (ARM/mobile). Forcing the SAME single cipher on both peers is fine; "
      "forcing two DIFFERENT ones can fail to connect.");
  space(18);
  ImGui::Separator();
  space(14);

  group_heading(items, "settings.advanced", "Advanced");
  space(6);
  kit_label(items, translate_or("settings.signal_url", "Signaling server URL"));
  ImGui::SetNextItemWidth(420 * pt);
  // Edits app.signal_url directly; this field does not go through the settings object used by its
  // neighbours.
  ImGui::InputText("##settings.signal_url", &app.signal_url);
  record_last(items, "settings.signal_url", "settings.signal_url", app.signal_url, enabled);
  space(8);

  bool fanout = s.allow_fanout.value_or(false);
  if (settings_checkbox(items, "settings.allow_fanout", translate_or("settings.allow_fanout", "Allow 1-to-many (one code)"),
                        fanout, enabled))
    s.allow_fanout = fanout;
  tip("settings.allow_fanout_tip",
      "Host only: let several receivers share ONE code. Off = a second person using your code is refused (“code "
      "already in use”) instead of taking over the first.");
  space(8);

  const std::string mirror = translate_or("settings.mirror_s3", "Mirror to S3 (web-seed)");
  kit_label(items, mirror);
  // The text field needs a real string to edit, so an unset value becomes an empty one on the
  // first draw.
  std::string& seed = s.web_seed_s3.emplace(s.web_seed_s3.value_or(""));
  ImGui::SetNextItemWidth(420 * pt);
  ImGui::InputTextWithHint("##settings.mirror_s3", mirror.c_str(), &seed);
  record_last(items, "settings.mirror_s3", "settings.mirror_s3", seed, enabled);
  tip("settings.mirror_s3_tip",
      "Host only: upload each offered file to this saved S3 integration and advertise presigned links, so receivers "
      "pull the data from S3 instead of your uplink. Integrity is unchanged — every chunk is verified against quarn's "
      "per-chunk hashes.");
  space(12);

  multiconnect_setting_row(app);
  space(12);

  double mbps = s.bandwidth_mbps.value_or(0);
  speed_limit_row(items, mbps, enabled);
  // speed_limit_row may clamp the number even while the group is locked, so a locked group must
  // not write it back. When unlocked, an unset limit is stored as 0, meaning unlimited.
  if (enabled) s.bandwidth_mbps = mbps;
  space(8);

  // The compression row belongs to the transfer pages' owner; it is drawn here as it is there.
  compress_setting_row(app, !enabled);
  {
    // Read after the compression row is drawn, so a change that row makes to the setting already
    // counts here. Code 0 means off or unknown.
    const std::uint8_t stored = COMPRESS_CODEC_TEXTS.code(s.compress_codec.value_or("off")).value_or(0);
    // With compression off there is no stored codec to show, so the greyed-out picker shows the
    // last one used.
    std::uint8_t codec = stored != 0 ? stored : app.last_compress_codec;
    std::uint8_t level = COMPRESS_LEVEL_TEXTS.code(s.compress_level.value_or("default")).value_or(1);
    bool changed = false;
    ImGui::SameLine();
    compression_pickers(items, stored != 0, codec, level, changed);
    // A pick in either list stores both values, so an unset level gets written along with a new
    // codec. The codec is also remembered for the time when compression is off.
    if (changed && enabled) {
      app.last_compress_codec = codec;
      s.compress_codec = std::string(COMPRESS_CODEC_TEXTS.text(codec));
      s.compress_level = std::string(COMPRESS_LEVEL_TEXTS.text(level));
    }
  }

  ImGui::EndDisabled();
  ImGui::PopTextWrapPos();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
}

void signed_out_header(ItemTable& items) {
  const float pt = pt_scale();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Reserves the circle's square in the layout. The draw list calls below take up no space
  // themselves, so without it the text would land on top of the circle.
  ImGui::Dummy(ImVec2(34 * pt, 34 * pt));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 centre(at.x + 17 * pt, at.y + 17 * pt);
  draw->AddCircleFilled(centre, 17 * pt, IM_COL32(120, 120, 120, 255), 32);
  ImFont* font = ImGui::GetFont();
  const float size = 34 * 0.42f * pt;
  // Measured first so the mark can be centred: at scale 1 a glyph 8 wide starts 4 left of the
  // centre. The huge width limit means it is not cut off.
  const ImVec2 q = font->CalcTextSizeA(size, 1e9f, 0, "?");
  draw->AddText(font, size, ImVec2(centre.x - q.x / 2, centre.y - q.y / 2), IM_COL32(255, 255, 255, 255), "?");
  ImGui::SameLine(0, 8 * pt);
  not_signed_in_block(items);
}

void not_signed_in_block(ItemTable& items) {
  // The group keeps the second line under the first. Without it that line would go back to the
  // left edge, below the circle.
  ImGui::BeginGroup();
  strong_label(items, translate_or("settings.not_signed_in", "Not signed in"));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
  small_label(items, translate_or("settings.sign_in_hint",
                                  "Sign in to use the public signaling server — transfers there require an account."));
  ImGui::PopStyleColor();
  ImGui::EndGroup();
}

// Clears nothing itself: the click only raises the flag that opens the dialog. With no records the
// button is greyed out.
void diagnostics_clear_button(GuiApp& app, std::uint64_t records) {
  if (kit_button(app.items, "settings.diagnostics_clear", translate_or("settings.diagnostics_clear", "Clear local diagnostics"),
                 records > 0))
    app.clear_diag_dialog_open = true;
}

}  // namespace quarn::gui
