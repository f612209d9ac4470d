#pragma once
// The dialogs' longer English texts, the fallbacks of their catalog keys, and the wrapped text
// they are drawn in.

#include <string_view>

#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

inline constexpr std::string_view KEY_CHANGED_BODY =
    "The identity key this peer presents differs from the one you verified before. This can mean a reinstall on "
    "their side — or someone impersonating them. Compare the code out of band before trusting the new key.";
inline constexpr std::string_view KEY_MISSING_BODY =
    "You verified this person's identity key before, but this session presents none. That can mean an old client on "
    "their side — or a downgrade attack hiding a key change. Compare the code out of band before continuing.";
inline constexpr std::string_view RELAYED_NOTE =
    "This session goes through a relay — verifying the code is especially important.";
inline constexpr std::string_view COMPARE_HINT =
    "Compare this code with the other person OUT OF BAND (a call or message). It must be identical on both sides. If "
    "the codes differ, someone is relaying your transfer (man-in-the-middle) — reject it.";

// Wrapped at the current wrap position, in the toolkit's dimmed colour when `weak`; recorded as a
// drawn label.
void wrapped_text(ItemTable& items, std::string_view text, bool weak = false);

}  // namespace quarn::gui
