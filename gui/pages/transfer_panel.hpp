#pragma once
// The form grid of the Send and Receive pages: the target row (the peer of a transfer with a
// person, the "To a @tag" handle field, or the room code) and the second row (the files to send,
// or the folder to save to). Behind the handle field: the 400 ms quiet period, one lookup per
// quiet period, the automatic choice of an exact match, the suggestions and the contact refresh.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

inline constexpr Rgba HANDLE_NOTE{220, 160, 40, 255};
inline constexpr std::chrono::milliseconds TAG_QUIET{400};
inline constexpr std::chrono::milliseconds TAG_QUIET_REPAINT{60};
inline constexpr std::chrono::seconds TAG_REFRESH{60};
inline constexpr std::size_t RECENT_MAX = 5;
inline constexpr float HANDLE_FIELD_MIN = 240, HANDLE_FIELD_MAX = 420;

struct TransferStatusInput {
  bool busy = false;      // a transfer is running
  bool tag_mode = false;  // the Send page's target is a person
  float field_width = 0;  // points
  float list_height = 0;  // points
  // How a lookup of a normalized handle starts; the resolve job when empty (tests count here).
  std::function<void(GuiApp& app, std::string handle)> start_lookup;
};

void draw_transfer_status(GuiApp& app, Frame& frame, const TransferStatusInput& in);

// Row 1's strong text: "Sending to @x" when the transfer's page (else the current page) is Send,
// "Receiving from @x" otherwise; the handle with its unsafe characters as escapes.
std::string peer_status_text(std::uint8_t transfer_page, std::uint8_t page, const std::string& peer_tag);

struct TagSuggestions {
  std::vector<std::string> trusted;  // trusted contacts in list order
  std::vector<std::string> recent;   // pins that are neither trusted nor the user's own, at most 5
};
TagSuggestions tag_suggestions(const TagState& s);
// A refresh runs while the contact list is still empty.
bool loading_contacts(const TagState& s);

// What the handle cell is given and may change.
struct TagTargetCell {
  std::optional<LookupOutcome>* lookup = nullptr;
  std::string* tag_input = nullptr;
  std::optional<std::string>* target_tag = nullptr;
  std::optional<TagInstant>* edited_at = nullptr;
  float width = 0;  // points
  const std::vector<std::string>* trusted = nullptr;
  Rgba note_colour = HANDLE_NOTE;
  const std::vector<std::string>* recent = nullptr;
  std::optional<std::string>* picked = nullptr;
  bool loading_contacts = false;
  bool checking = false;
  std::optional<LookupOutcome> shown_lookup;
};
// The handle field with its "@name" hint; an edit forgets the chosen handle and the shown result
// and restarts the quiet period. Under it the note for a chosen handle that is none of the
// contacts, and the suggestions below it while it has the focus or nothing is chosen, as long as
// there are contacts, recent handles or a query (the query: the text without leading "@"s, ASCII
// lowered); a pick goes to `picked`.
void tag_target_cell(GuiApp& app, const TagTargetCell& cell);

}  // namespace quarn::gui
