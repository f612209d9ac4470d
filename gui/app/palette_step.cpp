#include "gui/app/palette_step.hpp"

#include <imgui.h>

#include "gui/widgets/palette.hpp"

namespace quarn::gui {

bool choose_dark_palette(const GuiApp& app, SystemTheme system) {
  if (app.settings.theme && *app.settings.theme == "dark") return true;
  if (app.settings.theme && *app.settings.theme == "light") return false;
  if (system == SystemTheme::Dark) return true;
  if (system == SystemTheme::Light) return false;
  return app.dark_palette;
}

void apply_palette(GuiApp& app, Frame& frame) {
  app.dark_palette = choose_dark_palette(app, frame.system_theme);
  write_palette(palette_for(app.dark_palette), ImGui::GetStyle(), app.scale);
}

}  // namespace quarn::gui
