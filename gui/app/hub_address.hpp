#pragma once
// The hub's HTTP base for the signalling URL in use, when the user's bearer may go there.

#include <optional>
#include <string>
#include <string_view>

namespace quarn::gui {

// The base ("https://hub.example") of a trusted hub; none for a hub the bearer may not reach. Until
// the hub-address rules are built this gives none, so nothing is sent with the bearer.
std::optional<std::string> normalize_signal_url(std::string_view signal_url);

}  // namespace quarn::gui
