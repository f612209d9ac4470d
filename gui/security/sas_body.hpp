#pragma once
// The security-code dialog's content: the warning for a changed or missing key, the role line, who
// is being verified, the relay note, the comparison hint, the code itself (a click copies it) and
// the first-time note, then the answer row. A plain confirmation answers with "Codes differ" or
// "Codes match"; the two key warnings put Abort first, filled red, and give it the keyboard
// while no widget holds it, so Enter or Space aborts.

#include <cstdint>
#include <optional>
#include <string>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

inline constexpr std::uint8_t SAS_REJECT = 0;
inline constexpr std::uint8_t SAS_ACCEPT = 1;
inline constexpr std::uint8_t SAS_UNDECIDED = 2;

struct SasBody {
  bool key_changed = false;
  std::optional<std::string> handle_text;  // "@" and the handle; none without one
  bool key_missing = false;
  bool is_sender = false;
  bool relayed = false;
  std::string code;
  bool first_time = false;
};

// Sets `decision` to SAS_REJECT or SAS_ACCEPT in the frame a button answers; leaves it otherwise.
void sas_dialog_body(GuiApp& app, Frame& frame, const SasBody& body, std::uint8_t& decision);
void sas_dialog_buttons(ItemTable& items, bool key_changed, bool key_missing, std::uint8_t& decision);

}  // namespace quarn::gui
