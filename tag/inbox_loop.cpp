/*
 * Keeps one inbox subscription going by looping over dial, read and wait, with `attempt` carrying
 * the place on the ladder from round to round. A failed dial goes straight to the report and the
 * wait; an opened connection is read until it yields no event. The handlers are called in turn
 * from this one coroutine, so a slow event handler holds back the next read.
 */
#include "tag/inbox_loop.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "core/runtime.hpp"

namespace quarn::tag {

namespace asio = boost::asio;

asio::awaitable<void> app_clock_pause(std::chrono::milliseconds d) {
  if (!app_clock_is_system()) {
    // A test clock's sleep blocks its thread, so it runs through spawn_blocking rather than on the
    // coroutine's executor.
    auto sleeping = spawn_blocking(
        [d]() -> Result<void> {
          app_clock().sleep_for(d);
          return {};
        },
        "inbox wait", ErrorKind::Other);
    (void)co_await std::move(sleeping);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> run_tag_inbox_loop(std::string signal_url, TagInboxHandlers h) {
  const TagInboxWait wait = h.wait ? h.wait : TagInboxWait(app_clock_pause);
  const std::size_t last = TAG_INBOX_LADDER.size() - 1;
  std::size_t attempt = 0;
  for (;;) {
    if (!h.current()) co_return;
    std::optional<Error> failure;
    {
      auto opening = open_tag_inbox(signal_url, h.options);
      auto opened = co_await std::move(opening);
      if (!opened) {
        failure = std::move(opened.error());
      } else {
        attempt = 0;
        h.connected(opened->server_caps());
        for (;;) {
          auto next = next_inbox_event(*opened);
          std::optional<TagEvent> event = co_await std::move(next);
          if (!event) break;
          if (!h.current()) co_return;  // the event and the connection go with the loop
          auto handling = h.event(std::move(*event));
          co_await std::move(handling);
        }
      }
    }  // the connection is let go before the wait
    // The error pointer refers to a local of this round, so a handler that needs the error later
    // must copy it.
    h.disconnected(failure ? &*failure : nullptr, attempt);
    auto pause = wait(TAG_INBOX_LADDER[attempt]);
    co_await std::move(pause);
    attempt = std::min(attempt + 1, last);
  }
}

}  // namespace quarn::tag
