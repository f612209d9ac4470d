/*
 * Draws the row for the room code and keeps the string behind it free of stray white space.
 * code_form chooses between a note, an editable field and a read-only one from the tab and the
 * running state, and all of them work on app.room_code. The text helpers step through UTF-8 with
 * one shared decoder, so counting, stripping and trimming agree on where a character ends.
 */
#include "gui/pages/code_form.hpp"

#include <algorithm>
#include <cmath>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "core/text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/transfer_panel_pieces.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {

namespace {

// In points; multiplied by the scale where it is used.
constexpr float STYLE_GAP = 8;

// The code point at `at` and its length in bytes; an invalid byte counts as one code point.
std::pair<char32_t, std::size_t> code_point(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  // The leading bits of the first byte give the length: 110 means two bytes, 1110 three, 11110
  // four, and anything else one.
  const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the string is also taken as a single byte, so the loop below
  // never reads past the end.
  if (n == 1 || at + n > s.size()) return {b, 1};
  // Masks off the length bits, then appends six bits per following byte. For C3 A9 the mask is 1F,
  // leaving 3; shifted by six that is 192, plus 41 gives 233, or U+00E9.
  char32_t c = b & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  return {c, n};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Counts code points, not bytes, so an accented letter of two bytes adds one to the field's width
// estimate.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < s.size(); at += code_point(s, at).second) ++n;
  return n;
}

// Typed and pasted white space never reaches the field, so it shows what the code will hold.
int drop_white_space(ImGuiInputTextCallbackData* data) {
  // Returning 1 from a character filter makes ImGui discard the character.
  return data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter && is_white_space(data->EventChar) ? 1 : 0;
}

// A multi-line field bound to `text` (read-only or not); true when an edit changed it.
bool code_field(GuiApp& app, std::string& text, bool read_only, float width_pt, bool hint) {
  const float s = pt_scale();
  const int rows = code_field_rows(text, width_pt);
  const float height = static_cast<float>(rows) * ImGui::GetTextLineHeight() + 2 * ImGui::GetStyle().FramePadding.y;
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_NoHorizontalScroll | ImGuiInputTextFlags_CallbackCharFilter;
  if (read_only) flags |= ImGuiInputTextFlags_ReadOnly;
  // Taken before the field is submitted, since the hint is later painted over the field's top left
  // corner, inset by the frame padding.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const bool edited =
      ImGui::InputTextMultiline("##room-code", &text, ImVec2(width_pt * s, height), flags, drop_white_space);
  const bool focused = ImGui::IsItemActive();
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  app.items.add_item({"form.code_field", "", text, {min.x, min.y, size.x, size.y}, !read_only});
  // The hint is painted over the field rather than stored in it, so it never becomes part of the
  // code.
  if (hint && !focused && text.empty()) {
    const std::string note =
        translate_args("form.code_min", "Code needs \xE2\x89\xA5 {n} characters.", {{"n", std::to_string(MIN_CODE_BYTES)}});
    const Rgba c = code_hint_colour(current_palette().text);
    const ImVec2 pad = ImGui::GetStyle().FramePadding;
    ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + pad.x, at.y + pad.y), IM_COL32(c.r, c.g, c.b, c.a), note.c_str());
    app.items.add_text(note);
  }
  return edited && !read_only;
}

}  // namespace

// Allows nine points for each character: 26 characters in a width of 100 give 2.34, rounded up to
// 3 rows.
int code_field_rows(std::string_view code, float width) {
  // Written as a negation so that NaN is caught too, along with zero and negative widths.
  if (!(width > 0)) return 1;
  const double rows = std::ceil(static_cast<double>(char_count(code)) * 9.0 / width);
  // Clamping happens before the conversion to int, so a huge code cannot overflow it. An empty
  // code still gets one row.
  return static_cast<int>(std::clamp(rows, 1.0, 4.0));
}

std::string strip_white_space(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, n] = code_point(text, at);
    // Copies the original bytes instead of encoding the character again.
    if (!is_white_space(c)) out.append(text.substr(at, n));
    at += n;
  }
  return out;
}

std::string trim_unicode_white_space(std::string_view text) {
  std::size_t from = 0;
  while (from < text.size()) {
    const auto [c, n] = code_point(text, from);
    if (!is_white_space(c)) break;
    from += n;
  }
  // Marks the end of the last character that is not white space. For " a b " the scan starts at 1
  // and ends with this at 4, giving "a b" with its inner space. All-white input leaves both ends
  // equal and yields an empty string.
  std::size_t to = from;
  for (std::size_t at = from; at < text.size();) {
    const auto [c, n] = code_point(text, at);
    at += n;
    if (!is_white_space(c)) to = at;
  }
  return std::string(text.substr(from, to - from));
}

// Alpha is scaled as well, so an opaque 255 becomes 153 and the hint is also partly transparent.
Rgba code_hint_colour(Rgba text) {
  const auto scaled = [](std::uint8_t v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v * 0.6), 0l, 255l));
  };
  return {scaled(text.r), scaled(text.g), scaled(text.b), scaled(text.a)};
}

void code_form(GuiApp& app, const Frame& frame, const CodeFormInput& in) {
  ImGui::PushID("code-form");
  // Before a send starts there is no field at all. While sending, the field is read-only; on the
  // receive tab it is editable until the transfer runs.
  if (in.send_tab && !in.running) {
    ImGui::AlignTextToFramePadding();
    kit_label(app.items, translate_or("form.code_after_start", "A secure code will appear after you start"));
  } else if (code_field(app, app.room_code, in.running, in.width, !in.send_tab)) {
    app.room_code = strip_white_space(app.room_code);
  }
  if (in.send_tab && in.running) {
    ImGui::SameLine();
    if (kit_button(app.items, "form.copy", translate_or("form.copy", "Copy"))) frame.set_clipboard_text(app.room_code);
  } else if (!in.send_tab) {
    ImGui::SameLine();
    // Replaces the whole code. If the clipboard yields no text, the present code stays.
    if (kit_button(app.items, "form.paste", translate_or("form.paste", "Paste"), !in.running))
      if (auto text = frame.clipboard_text()) app.room_code = trim_unicode_white_space(*text);
  }
  if (in.send_tab) {
    const float s = pt_scale();
    ImGui::SameLine(0, STYLE_GAP * s);
    ImGui::AlignTextToFramePadding();
    kit_label(app.items, translate_or("form.code_style", "Code style:"));
    ImGui::SameLine();
    // The picker is disabled during a transfer, like Paste.
    code_style_picker(app.items, !in.running, app.gen_words);
  }
  ImGui::PopID();
}

}  // namespace quarn::gui
