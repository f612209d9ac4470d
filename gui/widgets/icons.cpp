/*
 * Finds an icon's symbol by scanning one constant table whose rows hold it twice, as a 16-bit code
 * point and as UTF-8, so both lookups answer from the same row. The text substitution is separate:
 * it walks its own short list of pairs and returns a changed copy. Nothing here keeps state, and
 * the views handed out point at string literals, so they stay valid for the whole run.
 */
#include "gui/widgets/icons.hpp"

#include <utility>

namespace quarn::gui {
namespace {

struct IconRow {
  Icon icon;
  char16_t code_point;
  // Has to spell the same character as code_point, since each lookup reads just one of the two
  // columns.
  std::string_view utf8;
};

// Symbols may repeat: Inbox and Download both show U+21E9, so a symbol cannot be turned back into
// one icon.
constexpr IconRow ICONS[] = {
    {Icon::Folder, u'\u2750', "\u2750"},     // ❐ a square with a shadow: a folder's face
    {Icon::File, u'\u25A4', "\u25A4"},       // ▤ a square ruled across: a sheet of lines
    {Icon::Clipboard, u'\u2752', "\u2752"},  // ❒
    {Icon::Pin, u'\u2691', "\u2691"},        // ⚑ a flag marks what is pinned
    {Icon::Link, u'\u26AD', "\u26AD"},       // ⚭ two linked rings
    {Icon::Picture, u'\u25A8', "\u25A8"},    // ▨
    {Icon::People, u'\u263A', "\u263A"},     // ☺
    {Icon::Inbox, u'\u21E9', "\u21E9"},      // ⇩
    {Icon::Package, u'\u25A6', "\u25A6"},    // ▦
    {Icon::Lock, u'\u25D8', "\u25D8"},       // ◘ a padlock's body
    {Icon::Mute, u'\u2298', "\u2298"},       // ⊘
    {Icon::Check, u'\u2713', "\u2713"},      // ✓
    {Icon::Cross, u'\u2717', "\u2717"},      // ✗
    {Icon::Warning, u'\u26A0', "\u26A0"},    // ⚠
    {Icon::Gear, u'\u2699', "\u2699"},       // ⚙
    {Icon::Star, u'\u2605', "\u2605"},       // ★
    {Icon::Refresh, u'\u27F3', "\u27F3"},    // ⟳
    {Icon::Mail, u'\u2709', "\u2709"},       // ✉
    {Icon::Play, u'\u25B6', "\u25B6"},       // ▶
    {Icon::Pause, u'\u2016', "\u2016"},      // ‖
    {Icon::Stop, u'\u25A0', "\u25A0"},       // ■
    {Icon::Upload, u'\u21E7', "\u21E7"},     // ⇧
    {Icon::Download, u'\u21E9', "\u21E9"},   // ⇩
    {Icon::Menu, u'\u2630', "\u2630"},       // ☰
    {Icon::Edit, u'\u270E', "\u270E"},       // ✎
    {Icon::Trash, u'\u2716', "\u2716"},      // ✖
};

// An icon without a row gets the first one, Folder, so a caller has something to draw in that case
// too.
const IconRow& row(Icon icon) {
  for (const IconRow& r : ICONS)
    if (r.icon == icon) return r;
  return ICONS[0];
}

}  // namespace

std::string_view icon_glyph(Icon icon) { return row(icon).utf8; }
char16_t icon_code_point(Icon icon) { return row(icon).code_point; }

std::string with_font_symbols(std::string text) {
  constexpr std::pair<std::string_view, std::string_view> STAND_INS[] = {
      {"\u26D3", "\u26AD"},  // ⛓ as ⚭
      {"\u27E8", "\u2039"},  // ⟨ as ‹
      {"\u27E9", "\u203A"},  // ⟩ as ›
  };
  // The search resumes behind the inserted symbol, so a replacement is not scanned again. In "a⛓b"
  // the match is at byte 1, three bytes give way to three, and the next search starts at byte 4,
  // on the b.
  for (const auto& [from, to] : STAND_INS)
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  return text;
}

}  // namespace quarn::gui
