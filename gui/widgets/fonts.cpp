#include "gui/widgets/fonts.hpp"

#include <string_view>

#include "core/embedded_assets.hpp"

namespace quarn::gui {

std::span<const quarn::EmbeddedAsset> gui_fonts();  // generated from the font files

namespace {

constexpr ImWchar RANGES[] = {
    0x0020, 0x00FF,  // Basic Latin, Latin-1
    0x0100, 0x024F,  // Latin Extended-A and -B
    0x0370, 0x03FF,  // Greek
    0x0400, 0x04FF,  // Cyrillic
    0x2000, 0x206F,  // general punctuation
    0x20A0, 0x20CF,  // currency symbols
    0x2100, 0x214F,  // letterlike symbols
    0x2190, 0x21FF,  // arrows
    0x2200, 0x22FF,  // mathematical operators
    0x2300, 0x23FF,  // technical symbols
    0x2500, 0x257F,  // box drawing
    0x2580, 0x259F,  // block elements
    0x25A0, 0x25FF,  // geometric shapes
    0x2600, 0x26FF,  // miscellaneous symbols
    0x2700, 0x27BF,  // dingbats
    0x27F0, 0x27FF,  // supplemental arrows
    0x2B00, 0x2B0F,  // the first of the miscellaneous arrows (the page icons' ⬆ ⬇)
    0xFFFD, 0xFFFD,  // the replacement character
    0,
};

FontSet g_fonts;

std::string_view font_bytes(std::string_view name) {
  const EmbeddedAsset* asset = find_embedded_asset(gui_fonts(), name);
  return asset ? asset->bytes : std::string_view();
}

ImFont* add_font(std::string_view name, float points, float scale) {
  const std::string_view bytes = font_bytes(name);
  if (bytes.empty()) return nullptr;
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes live in the program image
  // stb_truetype only reads the data; ImGui's signature is not const.
  return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()),
                                                    points * scale, &config, RANGES);
}

}  // namespace

std::span<const ImWchar> glyph_ranges() { return RANGES; }

const FontSet& load_fonts(float scale) {
  if (scale < 0.1f) scale = 1;
  g_fonts = FontSet{};
  g_fonts.body = add_font("DejaVuSans.ttf", 15, scale);
  g_fonts.button = g_fonts.body;
  g_fonts.heading = add_font("DejaVuSans.ttf", 20, scale);
  g_fonts.small = add_font("DejaVuSans.ttf", 13, scale);
  g_fonts.mono = add_font("DejaVuSansMono.ttf", 15, scale);
  g_fonts.italic = add_font("DejaVuSans-Oblique.ttf", 15, scale);
  ImGui::GetIO().FontDefault = g_fonts.body;
  return g_fonts;
}

const FontSet& fonts() { return g_fonts; }

}  // namespace quarn::gui
