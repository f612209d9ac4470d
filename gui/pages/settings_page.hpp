#pragma once
// The settings view: the list of its seven sections in the side panel and the chosen section's
// body. The section chosen stays for the life of the process (not in the settings file).

#include <cstdint>

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

enum SettingsSection : std::uint8_t {
  SECTION_GENERAL = 0,
  SECTION_PROFILE = 1,
  SECTION_BRANDING = 2,
  SECTION_CONNECTION = 3,
  SECTION_SECURITY = 4,
  SECTION_UPDATE = 5,
  SECTION_HELP = 6,
};

// The body of the chosen section; `transfer_running` locks the connection group.
void settings_page(GuiApp& app, bool transfer_running);

// The signed-out Branding card: the prompt and a Sign in button that starts the browser sign-in.
void draw_branding_sign_in(GuiApp& app);

}  // namespace quarn::gui
