#pragma once
// The tag inbox kept open for as long as its owner wants it: dialled, subscribed, its events handed
// on in arrival order, and dialled again after a failed attempt or a connection that ended, waiting
// 1, 2, 5, 15, then 30 seconds between attempts (1 s again after a subscription that held). The
// owner's `current` is asked before each dial and on each event; once it says no, the loop ends
// without handing on anything more. Both front ends keep their inbox with it.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "signal/tag_event.hpp"
#include "signal/tag_inbox.hpp"

namespace quarn::tag {

inline constexpr std::array<std::chrono::milliseconds, 5> TAG_INBOX_LADDER{
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(15),
    std::chrono::seconds(30)};

using TagInboxWait = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

struct TagInboxHandlers {
  std::function<bool()> current;                               // whether the owner still wants the inbox
  std::function<void(std::vector<std::string> caps)> connected;  // subscribed; the hub's serverCaps
  std::function<boost::asio::awaitable<void>(TagEvent)> event;   // one event, awaited before the next
  // After a failed attempt (its error) or a subscription that ended (none). `attempt` is the place
  // on the ladder of the wait that follows: 0 for the first failure in a row.
  std::function<void(const Error* failure, std::size_t attempt)> disconnected;
  TagInboxWait wait;  // empty: app_clock_pause
  TagInboxOptions options;
};

// Never ends by itself: only when `current` says no, or when aborted at one of its waits.
boost::asio::awaitable<void> run_tag_inbox_loop(std::string signal_url, TagInboxHandlers handlers);

// A wait on the app clock: a steady timer under the system clock (cancelled by an abort), the
// clock's own sleep under a test clock.
boost::asio::awaitable<void> app_clock_pause(std::chrono::milliseconds d);

}  // namespace quarn::tag
