#pragma once
// Small drawing callbacks of the chat, contacts and claim views: each draws one row or line and
// reports a click through the list or slot it is lent.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gui/tags/claim_dialog.hpp"
#include "gui/widgets/kit_items.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

class RepaintHandle;

// A click on a gate notice's button.
struct NoticeButton {
  friend bool operator==(const NoticeButton&, const NoticeButton&) = default;
};
struct CancelOutgoingOffer {
  std::string offer_id;
  friend bool operator==(const CancelOutgoingOffer&, const CancelOutgoingOffer&) = default;
};

enum class Presence : std::uint8_t { Unknown, Online, Offline };

inline constexpr Rgba PRESENCE_ONLINE{72, 180, 97, 255};

// The notice text, 10 points of space, then the button when one is given; its click appends one
// NoticeButton.
struct GateButton {
  std::string key;    // its translation key
  std::string label;  // translated
};
void chat_gate_notice(ItemTable& items, std::string_view text, const std::optional<GateButton>& button,
                      std::vector<NoticeButton>& actions);

// "@tag" at 17 points; "online" in green or "offline" dimmed when the presence is known; then the
// header's controls, drawn by `controls`, in a child area.
void conversation_header(ItemTable& items, std::string_view tag, Presence presence,
                         const std::function<void()>& controls);

// The pin mark and the pinned text, dimmed, then the bar's controls in a child area. The mark is the
// icon font's pin when that font was loaded, else the kit's pin symbol.
void pinned_message_bar(ItemTable& items, std::string_view text, bool icon_font_loaded,
                        const std::function<void()>& controls);

// The card's description and its Accept and Decline buttons, laid out in one row by `body`.
void incoming_offer_row(const std::function<void()>& body);

// Nothing for an accepted offer; else Cancel, whose click fills `slot`.
void offer_cancel_button(ItemTable& items, bool accepted, std::string_view offer_id,
                         std::optional<CancelOutgoingOffer>& slot);

// One button "@handle" per suggestion, wrapping; a click appends PickSuggestion.
void tag_suggestion_buttons(ItemTable& items, std::span<const std::string> handles, std::vector<ClaimAction>& actions);

// A spinner, then "Loading…" dimmed.
void contacts_loading_row(ItemTable& items, const RepaintHandle* repaint);

// The icon font's pin glyph.
inline constexpr char16_t ICON_FONT_PIN = 0xE718;

}  // namespace quarn::gui
