/*
 * Builds the two palettes once at start-up and copies one into ImGui's style on request.
 * write_palette takes the colours through a table of picker functions, sets the roundings and
 * border widths one by one, and last publishes the palette's address in an atomic pointer that
 * current_palette and, through it, weak_text_colour read. The palette is not copied, so one handed
 * to write_palette has to live as long as it may be current; the two from palette_for last for the
 * whole program.
 */
#include "gui/widgets/palette.hpp"

#include <atomic>
#include <cmath>

#include <imgui.h>

namespace quarn::gui {
namespace {

constexpr Rgba rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }

// Fields not set here, such as the shadows, the window and menu roundings and the backdrop, keep
// the defaults of the Palette record, which the two themes thereby share.
Palette make_light() {
  Palette p;
  p.dark = false;
  // The braces fill WidgetVisuals in the order of its declaration: bg_fill, weak_bg_fill,
  // bg_stroke, fg_stroke, rounding, expansion. The two fills have the same type, so swapping them
  // would still compile.
  p.noninteractive = {rgb(255, 255, 255), rgb(248, 248, 248), {1.0f, rgb(224, 228, 234)}, {1.0f, rgb(80, 80, 80)}, 8, 0};
  p.inactive = {rgb(230, 230, 230), rgb(251, 252, 254), {1.0f, rgb(202, 209, 218)}, {1.0f, rgb(60, 60, 60)}, 5, 0};
  p.hovered = {rgb(220, 220, 220), rgb(234, 240, 248), {1.0f, rgb(0, 95, 184)}, {1.5f, rgb(0, 0, 0)}, 5, 1.0f};
  p.active = {rgb(165, 165, 165), rgb(165, 165, 165), {1.0f, rgb(0, 0, 0)}, {2.0f, rgb(0, 0, 0)}, 5, 1.0f};
  p.open = {rgb(220, 220, 220), rgb(220, 220, 220), {1.0f, rgb(160, 160, 160)}, {1.0f, rgb(0, 0, 0)}, 5, 0};
  p.text = rgb(27, 32, 40);
  p.selection_bg = rgb(0, 95, 184);
  p.selection_stroke = {1.5f, rgb(255, 255, 255)};
  p.hyperlink = rgb(0, 103, 192);
  p.faint_bg = rgb(244, 246, 250);
  p.extreme_bg = rgb(255, 255, 255);
  p.code_bg = rgb(238, 242, 247);
  p.warn = rgb(157, 93, 0);
  p.error = rgb(196, 43, 28);
  p.window_fill = rgb(255, 255, 255);
  p.window_stroke = {1.0f, rgb(190, 190, 190)};
  p.panel_fill = rgb(243, 246, 251);
  p.text_cursor = {2.0f, rgb(0, 83, 125)};
  return p;
}

// Sets the same fields as make_light. One added there and not here would compile and leave the
// dark theme with the record's default.
Palette make_dark() {
  Palette p;
  p.dark = true;
  p.noninteractive = {rgb(43, 43, 43), rgb(27, 27, 27), {1.0f, rgb(58, 58, 58)}, {1.0f, rgb(140, 140, 140)}, 8, 0};
  p.inactive = {rgb(60, 60, 60), rgb(55, 55, 55), {1.0f, rgb(69, 69, 69)}, {1.0f, rgb(180, 180, 180)}, 5, 0};
  p.hovered = {rgb(70, 70, 70), rgb(64, 64, 64), {1.0f, rgb(96, 165, 250)}, {1.5f, rgb(240, 240, 240)}, 5, 1.0f};
  p.active = {rgb(55, 55, 55), rgb(55, 55, 55), {1.0f, rgb(255, 255, 255)}, {2.0f, rgb(255, 255, 255)}, 5, 1.0f};
  p.open = {rgb(27, 27, 27), rgb(45, 45, 45), {1.0f, rgb(60, 60, 60)}, {1.0f, rgb(210, 210, 210)}, 5, 0};
  p.text = rgb(241, 241, 241);
  p.selection_bg = rgb(0, 120, 212);
  p.selection_stroke = {1.5f, rgb(255, 255, 255)};
  p.hyperlink = rgb(99, 162, 255);
  p.faint_bg = rgb(50, 50, 50);
  p.extreme_bg = rgb(31, 31, 31);
  p.code_bg = rgb(31, 31, 31);
  // The warning and error colours are the same in both themes.
  p.warn = rgb(157, 93, 0);
  p.error = rgb(196, 43, 28);
  p.window_fill = rgb(43, 43, 43);
  p.window_stroke = {1.0f, rgb(60, 60, 60)};
  p.panel_fill = rgb(32, 32, 32);
  p.text_cursor = {2.0f, rgb(192, 222, 255)};
  return p;
}

const Palette LIGHT = make_light();
const Palette DARK = make_dark();
// Needs just LIGHT's address, a constant, so the pointer is set before any dynamic initialisation.
// The colours behind it are there once make_light has run, so another file's static initialiser
// may be too early to read them.
std::atomic<const Palette*> g_current{&LIGHT};

// Maps each byte onto ImGui's 0 to 1 range: 51 becomes 51 / 255 = 0.2.
ImVec4 vec(Rgba c) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f}; }

constexpr Rgba TRANSPARENT{0, 0, 0, 0};

// Which palette colour each of ImGui's style colours takes; the one place the two meet.
struct ColourRow {
  ImGuiCol col;
  // A plain function pointer, which a lambda without captures converts to, so the table can be a
  // compile-time constant.
  Rgba (*pick)(const Palette&);
};
// The order of the rows does not matter, because write_palette stores each colour at the index its
// row names.
constexpr ColourRow COLOURS[] = {
    {ImGuiCol_Text, [](const Palette& p) { return p.text; }},
    {ImGuiCol_TextDisabled, [](const Palette& p) { return p.noninteractive.fg_stroke.colour; }},
    {ImGuiCol_WindowBg, [](const Palette& p) { return p.window_fill; }},
    {ImGuiCol_ChildBg, [](const Palette&) { return TRANSPARENT; }},
    {ImGuiCol_PopupBg, [](const Palette& p) { return p.window_fill; }},
    {ImGuiCol_Border, [](const Palette& p) { return p.window_stroke.colour; }},
    {ImGuiCol_BorderShadow, [](const Palette&) { return TRANSPARENT; }},
    {ImGuiCol_FrameBg, [](const Palette& p) { return p.extreme_bg; }},
    {ImGuiCol_FrameBgHovered, [](const Palette& p) { return p.hovered.weak_bg_fill; }},
    {ImGuiCol_FrameBgActive, [](const Palette& p) { return p.extreme_bg; }},
    {ImGuiCol_TitleBg, [](const Palette& p) { return p.faint_bg; }},
    {ImGuiCol_TitleBgActive, [](const Palette& p) { return p.inactive.bg_fill; }},
    {ImGuiCol_TitleBgCollapsed, [](const Palette& p) { return p.faint_bg; }},
    {ImGuiCol_MenuBarBg, [](const Palette& p) { return p.panel_fill; }},
    {ImGuiCol_ScrollbarBg, [](const Palette& p) { return p.extreme_bg; }},
    {ImGuiCol_ScrollbarGrab, [](const Palette& p) { return p.inactive.bg_fill; }},
    {ImGuiCol_ScrollbarGrabHovered, [](const Palette& p) { return p.hovered.bg_fill; }},
    {ImGuiCol_ScrollbarGrabActive, [](const Palette& p) { return p.active.bg_fill; }},
    {ImGuiCol_CheckMark, [](const Palette& p) { return p.inactive.fg_stroke.colour; }},
    {ImGuiCol_SliderGrab, [](const Palette& p) { return p.inactive.fg_stroke.colour; }},
    {ImGuiCol_SliderGrabActive, [](const Palette& p) { return p.active.fg_stroke.colour; }},
    {ImGuiCol_Button, [](const Palette& p) { return p.inactive.weak_bg_fill; }},
    {ImGuiCol_ButtonHovered, [](const Palette& p) { return p.hovered.weak_bg_fill; }},
    {ImGuiCol_ButtonActive, [](const Palette& p) { return p.active.weak_bg_fill; }},
    {ImGuiCol_Header, [](const Palette& p) { return p.inactive.bg_fill; }},
    {ImGuiCol_HeaderHovered, [](const Palette& p) { return p.hovered.bg_fill; }},
    {ImGuiCol_HeaderActive, [](const Palette& p) { return p.active.bg_fill; }},
    {ImGuiCol_Separator, [](const Palette& p) { return p.noninteractive.bg_stroke.colour; }},
    {ImGuiCol_SeparatorHovered, [](const Palette& p) { return p.hovered.bg_stroke.colour; }},
    {ImGuiCol_SeparatorActive, [](const Palette& p) { return p.active.bg_stroke.colour; }},
    {ImGuiCol_ResizeGrip, [](const Palette& p) { return p.inactive.bg_stroke.colour; }},
    {ImGuiCol_ResizeGripHovered, [](const Palette& p) { return p.hovered.bg_stroke.colour; }},
    {ImGuiCol_ResizeGripActive, [](const Palette& p) { return p.active.bg_stroke.colour; }},
    {ImGuiCol_Tab, [](const Palette& p) { return p.inactive.bg_fill; }},
    {ImGuiCol_TabHovered, [](const Palette& p) { return p.hovered.bg_fill; }},
    {ImGuiCol_TabActive, [](const Palette& p) { return p.open.bg_fill; }},
    {ImGuiCol_TabUnfocused, [](const Palette& p) { return p.inactive.bg_fill; }},
    {ImGuiCol_TabUnfocusedActive, [](const Palette& p) { return p.open.bg_fill; }},
    {ImGuiCol_PlotLines, [](const Palette& p) { return p.hyperlink; }},
    {ImGuiCol_PlotLinesHovered, [](const Palette& p) { return p.hovered.bg_stroke.colour; }},
    {ImGuiCol_PlotHistogram, [](const Palette& p) { return p.selection_bg; }},
    {ImGuiCol_PlotHistogramHovered, [](const Palette& p) { return p.hovered.bg_stroke.colour; }},
    {ImGuiCol_TableHeaderBg, [](const Palette& p) { return p.faint_bg; }},
    {ImGuiCol_TableBorderStrong, [](const Palette& p) { return p.noninteractive.bg_stroke.colour; }},
    {ImGuiCol_TableBorderLight, [](const Palette& p) { return p.noninteractive.bg_stroke.colour; }},
    {ImGuiCol_TableRowBg, [](const Palette&) { return TRANSPARENT; }},
    {ImGuiCol_TableRowBgAlt, [](const Palette& p) { return p.faint_bg; }},
    {ImGuiCol_TextSelectedBg, [](const Palette& p) { return p.selection_bg; }},
    {ImGuiCol_DragDropTarget, [](const Palette& p) { return p.hovered.bg_stroke.colour; }},
    {ImGuiCol_NavHighlight, [](const Palette& p) { return p.hovered.bg_stroke.colour; }},
    {ImGuiCol_NavWindowingHighlight, [](const Palette& p) { return p.selection_stroke.colour; }},
    {ImGuiCol_NavWindowingDimBg, [](const Palette& p) { return p.backdrop; }},
    {ImGuiCol_ModalWindowDimBg, [](const Palette& p) { return p.backdrop; }},
};
// Compares the number of rows, so a style colour added by ImGui stops the build until it has one.
// Each colour has to be listed once, which the count alone does not prove.
static_assert(std::size(COLOURS) == ImGuiCol_COUNT, "every style colour has its row");

}  // namespace

const Palette& palette_for(bool dark) { return dark ? DARK : LIGHT; }

// The acquire pairs with the release in write_palette: a thread that sees the new pointer also
// sees what was written to that palette before it was published.
const Palette& current_palette() { return *g_current.load(std::memory_order_acquire); }

Rgba weak_text_colour() {
  const Palette& p = current_palette();
  // The sum is made in int, so two bytes cannot overflow it, and the added 1 rounds a half up. The
  // light theme's red goes from 27 towards 255 as (27 + 255 + 1) / 2 = 141.
  const auto mid = [](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>((a + b + 1) / 2); };
  return {mid(p.text.r, p.window_fill.r), mid(p.text.g, p.window_fill.g), mid(p.text.b, p.window_fill.b), 255};
}

// Has to run after apply_base_style, which resets the whole style and would wipe these values.
// Sizes are assigned from the palette's unscaled numbers and not multiplied in place, so repeated
// calls do not add up: a rounding of 8 at scale 1.5 is 12 each time. GrabRounding is the exception
// in its source: it halves the GrabMinSize already in the style, which the base style has scaled.
void write_palette(const Palette& p, ImGuiStyle& style, float scale) {
  for (const ColourRow& row : COLOURS) style.Colors[row.col] = vec(row.pick(p));
  style.WindowRounding = p.window_rounding * scale;
  style.PopupRounding = p.menu_rounding * scale;
  style.ChildRounding = p.noninteractive.rounding * scale;
  style.FrameRounding = p.inactive.rounding * scale;
  style.TabRounding = p.inactive.rounding * scale;
  style.ScrollbarRounding = p.inactive.rounding * scale;
  // Slider handles are circles.
  style.GrabRounding = style.GrabMinSize * 0.5f;
  style.WindowBorderSize = p.window_stroke.width * scale;
  style.PopupBorderSize = p.window_stroke.width * scale;
  style.ChildBorderSize = p.noninteractive.bg_stroke.width * scale;
  // Buttons and fields have frames.
  style.FrameBorderSize = p.inactive.bg_stroke.width * scale;
  style.TabBorderSize = 0;
  style.AntiAliasedLines = true;
  style.AntiAliasedFill = true;
  // The atomic covers this pointer alone; the style written above has no such guard, so one thread
  // at a time may work on it.
  g_current.store(&p, std::memory_order_release);
}

// Works on the byte without dividing it by 255 first, because the standard's constants are
// multiplied by 255 instead: 12.92 * 255 = 3294.6, 0.055 * 255 = 14.025 and 1.055 * 255 = 269.025.
// The switch-over at 0.04045 becomes 10.3, so 10 is the last byte on the straight part. At the
// top, 255 gives (269.025 / 269.025) to the power 2.4, which is 1.
float srgb_to_linear(std::uint8_t c) {
  if (c <= 10) return static_cast<float>(c / 3294.6);
  return static_cast<float>(std::pow((c + 14.025) / 269.025, 2.4));
}

}  // namespace quarn::gui
