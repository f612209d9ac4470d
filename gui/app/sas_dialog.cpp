#include "gui/app/sas_dialog.hpp"

#include "core/display_text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/security/modal_frame.hpp"
#include "gui/security/pins_view.hpp"
#include "gui/security/sas_body.hpp"
#include "tag/pins.hpp"

namespace quarn::gui {

void show_sas_confirmations(GuiApp& app, Frame& frame) {
  struct Front {
    SasBody body;
    bool pins_on_accept = false;
  };
  auto front = app.sas_prompts.with([](SasPrompts& queue) -> std::optional<Front> {
    // A prompt that cannot tell whether its session waits is kept until answered.
    while (!queue.empty() && queue.front().waiting && !queue.front().waiting()) queue.pop_front();
    if (queue.empty()) return std::nullopt;
    const SasPrompt& p = queue.front();
    Front f;
    f.body.key_changed = p.key_changed;
    if (p.peer_tag) f.body.handle_text = handle_label(*p.peer_tag);
    f.body.key_missing = p.no_key;
    f.body.is_sender = p.role_text == "sending";
    f.body.relayed = p.relayed;
    f.body.code = p.code;
    f.body.first_time = p.first_contact;
    f.pins_on_accept = (p.first_contact || p.key_changed) && p.peer_tag && p.peer_key;
    return f;
  });
  if (!front) return;

  std::uint8_t decision = SAS_UNDECIDED;
  ModalLook look{"sas", translate_or("sas.verify_title", "Verify the security code"), 180, false};
  (void)modal_frame(app, look, [&] { sas_dialog_body(app, frame, front->body, decision); });
  if (decision == SAS_UNDECIDED) return;

  // Only this step removes prompts, so the front is still the one drawn.
  std::optional<SasPrompt> answered = app.sas_prompts.with([](SasPrompts& queue) -> std::optional<SasPrompt> {
    if (queue.empty()) return std::nullopt;
    SasPrompt p = std::move(queue.front());
    queue.pop_front();
    return p;
  });
  if (!answered) return;
  const bool accepted = decision == SAS_ACCEPT;
  if (accepted && front->pins_on_accept) {
    // A pin that cannot be written is not shown; the answer goes regardless.
    (void)tag::record_verified_pin(*answered->peer_tag, *answered->peer_key);
    reload_pins(app);
  }
  if (answered->answer) answered->answer(accepted);
  app.repaint.request();
}

}  // namespace quarn::gui
