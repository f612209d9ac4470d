#pragma once
// The person search's result area: the search list in a scroll area at most 180 pt high, as wide
// as the field it opens under.

#include <optional>
#include <string>

#include "gui/pages/contacts/contact_search.hpp"

namespace quarn::gui {

inline constexpr float SEARCH_RESULTS_MAX_PT = 180;
inline constexpr float SEARCH_RESULTS_MIN_PT = 64;

// `width` pixels wide (at least 64 pt); the rows get the search's data unchanged.
void contacts_search_results(ItemTable& items, float width, const ContactSearch& search,
                             std::optional<std::string>& target);

}  // namespace quarn::gui
