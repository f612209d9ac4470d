#include "gui/tags/tag_subscription.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "signal/tag_inbox.hpp"

namespace quarn::gui {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> timer_wait(std::chrono::seconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> run_tag_subscription(EventChannel<TagMsg>::Sender tx, std::uint64_t generation,
                                           std::shared_ptr<const std::atomic<std::uint64_t>> current,
                                           std::string signal_url, RepaintHandle repaint,
                                           TagSubscriptionOptions options) {
  const BackoffWait wait = options.wait ? options.wait : BackoffWait(timer_wait);
  auto moved_on = [&] { return current->load() != generation; };
  std::size_t attempt = 0;
  for (;;) {
    if (moved_on()) co_return;
    {
      auto opening = open_tag_inbox(signal_url, options.inbox);
      auto inbox = co_await std::move(opening);
      if (inbox) {
        attempt = 0;
        tx.push(tag_msg::HubConnected{generation, inbox->server_caps()});
        repaint.request();
        for (;;) {
          auto next = next_inbox_event(*inbox);
          std::optional<TagEvent> event = co_await std::move(next);
          if (!event) break;
          if (moved_on()) co_return;  // the event and the connection go with the job
          tx.push(tag_msg::HubEvent{generation, std::move(*event)});
          repaint.request();
        }
      }
    }  // the connection is let go before the wait
    tx.push(tag_msg::HubDisconnected{generation});
    repaint.request();
    auto pause = wait(TAG_SUBSCRIPTION_LADDER[attempt]);
    co_await std::move(pause);
    attempt = std::min(attempt + 1, TAG_SUBSCRIPTION_LADDER.size() - 1);
  }
}

}  // namespace quarn::gui
