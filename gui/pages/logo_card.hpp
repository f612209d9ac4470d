#pragma once
// The branding section's logo card: the stored logo's tile and buttons, the chooser, and the crop
// tool in which a square of the chosen picture is picked, encoded after the crop has stood still
// for 250 ms, and saved. Reading, decoding and encoding run on the blocking pool and answer on the
// section's work channel; the frame makes the textures.

#include <chrono>
#include <cstdint>
#include <string>

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// A chosen file is read only up to this size, and decoded only up to this many pixels.
inline constexpr std::uint64_t LOGO_IMPORT_MAX_BYTES = 64ull * 1024 * 1024;
inline constexpr std::uint64_t LOGO_IMPORT_MAX_PIXELS = 40'000'000;
inline constexpr int LOGO_PREVIEW_SIDE = 1024;
inline constexpr std::chrono::milliseconds LOGO_ENCODE_DELAY{250};
inline constexpr float CROP_CANVAS_PT = 320;

// The card, each frame. `busy` is the controls' state (a load, save, upload or removal runs).
void import_brand_logo(GuiApp& app, bool busy);

// The file at `path` read and decoded as the card does it off the frame: refused past
// LOGO_IMPORT_MAX_BYTES or LOGO_IMPORT_MAX_PIXELS, undecodable, or under 16 pixels on a side.
logo_work::Imported read_logo_file(const std::string& path, std::uint64_t generation);

// Starts the import of `path` (the newest choice wins).
void start_logo_import(GuiApp& app, std::string path);

// "Stored logo: PNG, 12.3 KB" from the record's type and size.
std::string stored_logo_line(const records::Branding& record);

// The crop changed: its encoding is dropped and a new one falls due 250 ms from now.
void crop_changed(LogoCrop& crop);

}  // namespace quarn::gui
