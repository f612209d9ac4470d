#pragma once
// The list under the send-to-person handle field: matching trusted contacts, then other handles
// whose keys this device has pinned, then the hub's answer for the typed handle. A handle matches
// when the query is empty or occurs in it as is; a pick writes the handle into the target.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/tags/tag_state.hpp"
#include "gui/widgets/kit_items.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

class RepaintHandle;

struct ContactSearch {
  std::string_view query;  // trimmed, leading "@"s removed, ASCII lower-cased
  std::vector<std::string> trusted;
  std::vector<std::string> recent;  // pins, less the trusted handles and the user's own
  bool contacts_loading = false;
  bool lookup_running = false;  // running, or about to start once typing settles
  const std::optional<LookupOutcome>* lookup = nullptr;
  Rgba note_colour{220, 160, 40, 255};
  const RepaintHandle* repaint = nullptr;
};

// The pins' handles in order, without the trusted ones and `my_tag`.
std::vector<std::string> recent_handles(const std::vector<PinnedEntry>& pins, const std::vector<std::string>& trusted,
                                        const std::optional<std::string>& my_tag);

// Draws the sections; entries record themselves as "contacts.pick.<handle>".
void contact_search_list(ItemTable& items, const ContactSearch& in, std::optional<std::string>& target);

}  // namespace quarn::gui
