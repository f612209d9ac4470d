#include "gui/pages/connection_window.hpp"

#include <imgui.h>

#include "gui/i18n/i18n.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/status_bar.hpp"
#include "gui/security/modal_frame.hpp"
#include "gui/widgets/connection.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {

void draw_connection_window(GuiApp& app) {
  if (!app.connection_window_open) return;
  const bool busy = transfer_active(app);
  const std::string path = app.transfer.with([](const SessionStatus& s) {
    return connection_path_text(s.state, s.lan, s.relayed, s.transport_kind, s.ipv6);
  });
  std::uint8_t transport = transport_byte(app.settings.transport.value_or("auto"));
  const std::uint8_t before = transport;
  const ModalLook look{"connection", translate_or("settings.sec_connection", "Connection"), 170, true};
  const ModalOutcome out = modal_frame(app, look, [&] {
    connection_window_body(app.items, path, busy, transport, app.connection_window_open);
  });
  if (transport != before) app.settings.transport = std::string(transport_setting(transport));
  if (out.escapes > 0 || out.closed) app.connection_window_open = false;
}

std::string compress_tip(bool busy) {
  const std::string tip =
      translate_or("settings.compress_tip",
                   "Opt-in per-chunk wire compression (negotiated). Off by default; an incompressible chunk still goes "
                   "raw.");
  if (!busy) return tip;
  return translate_or("settings.applies_next_transfer", "Available after the current transfer") + "\n\n" + tip;
}

void compress_setting_row(GuiApp& app, bool busy) {
  kit_label(app.items, translate_or("settings.compress", "Compress:"));
  ImGui::SameLine();
  bool on = codec_byte(app.settings.compress_codec.value_or("off")) != 0;
  const std::string tip = compress_tip(busy);
  // The switch stays usable while a transfer runs: the change applies to the next one.
  const SwitchResponse r = toggle_switch(app.items, "settings.compress", on, &app.repaint);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tip.c_str());
  if (r.clicked) app.settings.compress_codec = std::string(on ? codec_setting(app.last_compress_codec) : "off");
}

}  // namespace quarn::gui
