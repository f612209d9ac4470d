/*
 * Binds the inbox loop's callbacks to the tag channel: each one pushes a message, then requests a
 * repaint so that a frame comes to drain it. The messages carry the generation given at the start,
 * never the current one, so those pushed after a bump are recognisably stale.
 */
#include "gui/tags/tag_subscription.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tag/inbox_loop.hpp"

namespace quarn::gui {

namespace asio = boost::asio;

namespace {

// A plain timer, so that an abort ends the wait at once whatever clock the frames run on.
asio::awaitable<void> timer_wait(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // A cancelled wait throws here, which unwinds the coroutine.
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> run_tag_subscription(EventChannel<TagMsg>::Sender tx, std::uint64_t generation,
                                           std::shared_ptr<const std::atomic<std::uint64_t>> current,
                                           std::string signal_url, RepaintHandle repaint,
                                           TagSubscriptionOptions options) {
  tag::TagInboxHandlers h;
  h.options = options.inbox;
  if (options.wait)
    h.wait = [wait = std::move(options.wait)](std::chrono::milliseconds d) {
      // The cast truncates: 2000 ms becomes 2 s, but 1500 ms would become 1 s.
      return wait(std::chrono::duration_cast<std::chrono::seconds>(d));  // the ladder is whole seconds
    };
  else
    h.wait = timer_wait;
  h.current = [current, generation] { return current->load() == generation; };
  // This and the next two handlers capture tx, repaint and generation by reference. They live in
  // this coroutine's frame, which stays alive because the loop is awaited below and not detached.
  h.connected = [&](std::vector<std::string> caps) {
    tx.push(tag_msg::HubConnected{generation, std::move(caps)});
    repaint.request();
  };
  h.event = [&](TagEvent event) -> asio::awaitable<void> {
    tx.push(tag_msg::HubEvent{generation, std::move(event)});
    repaint.request();
    co_return;
  };
  h.disconnected = [&](const Error*, std::size_t) {
    tx.push(tag_msg::HubDisconnected{generation});
    repaint.request();
  };
  auto loop = tag::run_tag_inbox_loop(std::move(signal_url), std::move(h));
  co_await std::move(loop);
}

}  // namespace quarn::gui
