#include "webd/tags/tag_inbox.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/send/send.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "webd/events/event_stream.hpp"
#include "webd/tags/tag_identity.hpp"

namespace quarn::webd {

namespace {

namespace asio = boost::asio;

// A test clock moves its own time (off the runtime's threads); the system clock waits on a timer.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  if (!app_clock_is_system()) {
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

void broadcast_status(const AppState& state, bool up, std::vector<std::string> caps = {}) {
  TagEvent status;
  status.event = "inbox";
  status.up = up;
  status.caps = std::move(caps);
  (void)broadcast_event(state, WsEvent(std::move(status)));
}

// The page's record of a hub event: every member but the room.
TagEvent page_event(const quarn::TagEvent& e) {
  TagEvent out;
  out.event = e.kind;
  out.id = e.id;
  out.from = e.from;
  for (const quarn::TagFile& f : e.files) out.files.push_back({f.name, f.size});
  out.total_bytes = e.total_bytes;
  out.key = e.key;
  out.expires_at = e.expires_at;
  out.body = e.body;
  out.ts = e.ts;
  out.replay = e.replay;
  return out;
}

std::optional<StagedOffer> unstage(TagState& tag, const std::string& id) {
  std::lock_guard lock(tag.info_lock);
  const auto it = tag.info.staged_offers.find(id);
  if (it == tag.info.staged_offers.end()) return std::nullopt;
  StagedOffer staged = std::move(it->second);
  tag.info.staged_offers.erase(it);
  return staged;
}

// What an event changes here before it reaches the pages; an accepted offer of this daemon gets
// the transfer id of the send it started.
asio::awaitable<void> handle_event(const AppState& state, const quarn::TagEvent& e, TagEvent& page,
                                   const TagInboxSeams& seams) {
  TagState& tag = *state.tag;
  if (e.kind == TAG_OFFER_ACCEPTED) {
    if (e.room.empty()) co_return;
    // Taken under the lock: of two acceptances of one offer only the first finds it.
    std::optional<StagedOffer> staged = unstage(tag, e.id);
    if (!staged) co_return;
    OfferSend send;
    send.transfer_id = new_transfer_id();
    send.room = e.room;
    send.offer_id = e.id;
    send.catalog = std::move(staged->catalog);
    auto expecting = set_expected_peer(tag, e.room, staged->to);
    co_await std::move(expecting);
    page.transfer_id = send.transfer_id;
    auto starting = start_offer_send(state, co_await asio::this_coro::executor, std::move(send), seams.watch);
    co_await std::move(starting);
  } else if (e.kind == TAG_OFFER_DECLINED || e.kind == TAG_OFFER_CANCELED) {
    (void)unstage(tag, e.id);
  }
}

}  // namespace

asio::awaitable<void> run_tag_inbox(AppState state, std::uint64_t generation, TagInboxSeams seams) {
  TagState& tag = *state.tag;
  std::size_t attempt = 0;
  const std::size_t last = std::size(TAG_INBOX_LADDER) - 1;
  for (;;) {
    if (tag.generation.load() != generation) co_return;
    TagInboxOptions options;
    options.limits_wait = seams.limits_wait;
    std::optional<std::string> failure;
    {
      auto opening = open_tag_inbox(state.signal_url, options);
      auto opened = co_await std::move(opening);
      if (!opened) {
        failure = opened.error().message;
      } else {
        attempt = 0;
        std::vector<std::string> caps = opened->server_caps();
        {
          std::lock_guard lock(tag.info_lock);
          tag.info.inbox_up = true;
          tag.info.hub_caps = caps;
        }
        broadcast_status(state, true, std::move(caps));
        for (;;) {
          auto next = next_inbox_event(*opened);
          std::optional<quarn::TagEvent> event = co_await std::move(next);
          if (!event) break;
          if (tag.generation.load() != generation) co_return;
          TagEvent page = page_event(*event);
          auto handling = handle_event(state, *event, page, seams);
          co_await std::move(handling);
          (void)broadcast_event(state, WsEvent(std::move(page)));
        }
      }
    }  // the connection is closed here
    if (failure && attempt == 0) tag_line(tag, "[tag] inbox: " + *failure);
    {
      std::lock_guard lock(tag.info_lock);
      tag.info.inbox_up = false;
    }
    broadcast_status(state, false);
    const std::chrono::milliseconds delay = TAG_INBOX_LADDER[std::min(attempt, last)];
    attempt = std::min(attempt + 1, last);
    auto waiting = pause(delay);
    co_await std::move(waiting);
  }
}

}  // namespace quarn::webd
