#pragma once
// The hub's HTTP base for the signalling URL in use, when the user's bearer may go there.

#include <optional>
#include <string>
#include <string_view>

namespace quarn::gui {

// The host of a "ws://" or "wss://" URL (exact lower-case schemes), lower-cased, without the
// brackets of an IPv6 literal; none for any other scheme, an empty host, a URL the hub dialler
// would not parse (a "\" in the authority) or a percent-encoded host, so the host found is the
// host dialled.
std::optional<std::string> signal_url_host(std::string_view url);

// The base ("https://hub.example", no trailing "/") of a trusted hub: loopback over ws or wss, a
// built-in or QUARN_SIGNAL_TRUSTED_HOSTS host over wss only. None for a hub the bearer may not
// reach, so callers skip the requests that would carry it.
std::optional<std::string> normalize_signal_url(std::string_view signal_url);

}  // namespace quarn::gui
