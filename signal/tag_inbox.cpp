#include "signal/tag_inbox.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/on_strand.hpp"
#include "signal/message.hpp"

namespace quarn {

namespace asio = boost::asio;

namespace {

struct LimitsTimedOut {};

// The first limits, none when the connection ended without any, or LimitsTimedOut.
asio::awaitable<std::variant<std::optional<Limits>, LimitsTimedOut>> bounded_first_limits(
    TagInbox& inbox, std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  boost::system::error_code ec;
  auto limits = inbox.first_limits();
  auto expiry = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto raced = on_strand(std::move(limits) || std::move(expiry));
  auto won = co_await std::move(raced);
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  co_return LimitsTimedOut{};
}

}  // namespace

asio::awaitable<Result<TagInbox>> open_tag_inbox(std::string url, TagInboxOptions options) {
  auto dialing = dial_signal(std::move(url), options.signal);
  auto stream = co_await std::move(dialing);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  TagInbox inbox = start_tag_inbox(std::move(*stream), options.signal);

  auto waiting = bounded_first_limits(inbox, options.limits_wait);
  auto limits = co_await std::move(waiting);
  if (std::holds_alternative<LimitsTimedOut>(limits)) co_return fail(ErrorKind::Other, std::string(TAG_INBOX_NO_LIMITS_TEXT));
  const std::optional<Limits>& got = std::get<0>(limits);
  if (!got) co_return fail(ErrorKind::Closed, std::string(SIGNAL_CLOSED_TEXT));
  const auto& caps = got->server_caps;
  if (std::find(caps.begin(), caps.end(), "tag") == caps.end())
    co_return fail(ErrorKind::Other, std::string(TAG_INBOX_NO_CAP_TEXT));

  if (auto sent = inbox.send_text(encode_envelope({MsgKind::TagSub, "", std::nullopt, std::nullopt})); !sent)
    co_return std::unexpected(std::move(sent.error()));
  inbox.keep_server_caps(caps);
  co_return std::move(inbox);
}

asio::awaitable<std::optional<TagEvent>> next_inbox_event(TagInbox& inbox) {
  auto next = inbox.next_event();
  co_return co_await std::move(next);
}

asio::awaitable<InboxEventOrTimeout> next_inbox_event_until(TagInbox& inbox,
                                                            std::chrono::steady_clock::time_point deadline) {
  auto next = inbox.next_event_until(deadline);
  co_return co_await std::move(next);
}

}  // namespace quarn
