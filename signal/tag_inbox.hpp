#pragma once
// The identity-tag inbox as the commands use it: one connection to the hub for the signed-in
// account (the dial attaches the bearer token where the trust rule allows it), kept only when the
// hub's connect-time limits advertise the tag service, and subscribed to the account's events.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "signal/client.hpp"
#include "signal/tag_event.hpp"

namespace quarn {

// How long the hub's connect-time limits may take before the hub counts as one without them.
inline constexpr std::chrono::milliseconds TAG_INBOX_LIMITS_WAIT{10000};

inline constexpr std::string_view TAG_INBOX_NO_LIMITS_TEXT =
    "no tag capability: the signaling server sent no connect-time limits (an older or anonymous server)";
inline constexpr std::string_view TAG_INBOX_NO_CAP_TEXT =
    "no tag capability: the signaling server does not advertise \"tag\"";

struct TagInboxOptions {
  SignalOptions signal;
  std::chrono::milliseconds limits_wait = TAG_INBOX_LIMITS_WAIT;
};

// Dials `url`, waits for the limits, requires "tag" among their serverCaps and subscribes. Errors:
// the two texts above (kind Other), SIGNAL_CLOSED_TEXT when the connection ends first (Closed), or
// the dial's own failure.
boost::asio::awaitable<Result<TagInbox>> open_tag_inbox(std::string url, TagInboxOptions options = {});

// The next event; none once the connection has ended (the inbox is then of no further use).
boost::asio::awaitable<std::optional<TagEvent>> next_inbox_event(TagInbox& inbox);

// The next event, or SignalTimedOut when `deadline` passes first. No event is lost to the deadline.
using InboxEventOrTimeout = std::variant<std::optional<TagEvent>, SignalTimedOut>;
boost::asio::awaitable<InboxEventOrTimeout> next_inbox_event_until(TagInbox& inbox,
                                                                   std::chrono::steady_clock::time_point deadline);

}  // namespace quarn
