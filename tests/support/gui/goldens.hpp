#pragma once
// Shots of the real program compared with goldens kept in the tree. scripts/update_gui_goldens sets
// QUARN_UPDATE_GUI_GOLDENS, and then the shots are written as the new goldens instead.

#include <functional>
#include <optional>
#include <string>

#include "tests/support/gui/gui_proc.hpp"

namespace quarn::testing {

// A shot named `name` once two in a row are alike at width × height (and `also` holds for it): the
// frame after a resize may still lay out for the old size, and a panel settles a frame after it opens.
std::optional<PngImage> steady_shot(GuiProc& gui, const std::string& name, int width, int height,
                                    const std::function<bool(const PngImage&)>& also = {});

// The second shot in a row named `name` at width × height once the window is in the palette a scripted
// portal asks for: for a window with a spinner turning, where no two shots are alike.
std::optional<PngImage> sized_shot(GuiProc& gui, const std::string& name, int width, int height);

// Whether the window's last frame was drawn in the dark (or else the light) palette, as its debug
// items say. The desktop's colour scheme arrives from the portal a while after the window opens,
// so a shot taken before may be steady and still in the other palette.
bool palette_drawn(const GuiProc& gui, bool dark);

// The image at `got` against `goldens_dir + name`: "" when at most `allowed` pixels differ by more
// than 2 % (ImageMagick's compare; by default one pixel in 500 of the image), else what differs and
// where the shot is kept. While goldens are being updated it copies `got` there and answers "".
// On a mismatch the shot and compare's picture of what differs (<stem>-diff.png) are kept in
// `keep_dir`, by default build/artefacts/gui/goldens/<goldens_dir below the tree>, so a failed run
// leaves them behind after its temporary folders are gone.
std::string golden_mismatch(const std::string& got, const std::string& goldens_dir, const std::string& name,
                            std::optional<long> allowed = std::nullopt, const std::string& keep_dir = {});

}  // namespace quarn::testing
