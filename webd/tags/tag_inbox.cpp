#include "webd/tags/tag_inbox.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/send/send.hpp"
#include "tag/inbox_loop.hpp"
#include "webd/events/event_stream.hpp"
#include "webd/tags/tag_identity.hpp"

namespace quarn::webd {

namespace {

namespace asio = boost::asio;

void broadcast_status(const AppState& state, bool up, std::vector<std::string> caps = {}) {
  TagEvent status;
  status.event = "inbox";
  status.up = up;
  status.caps = std::move(caps);
  (void)broadcast_event(state, WsEvent(std::move(status)));
}

// The page's record of a hub event, taken from it: every member but the room.
TagEvent page_event(quarn::TagEvent&& e) {
  TagEvent out;
  out.event = std::move(e.kind);
  out.id = std::move(e.id);
  out.from = std::move(e.from);
  out.files.reserve(e.files.size());
  for (quarn::TagFile& f : e.files) out.files.push_back({std::move(f.name), f.size});
  out.total_bytes = e.total_bytes;
  out.key = std::move(e.key);
  out.expires_at = e.expires_at;
  out.body = std::move(e.body);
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

// What an event changes here before it reaches the pages; for an accepted offer of this daemon,
// the transfer id of the send it started.
asio::awaitable<std::optional<std::string>> handle_event(const AppState& state, const quarn::TagEvent& e,
                                                         const TagInboxSeams& seams) {
  TagState& tag = *state.tag;
  if (e.kind == TAG_OFFER_ACCEPTED) {
    if (e.room.empty()) co_return std::nullopt;
    // Taken under the lock: of two acceptances of one offer only the first finds it.
    std::optional<StagedOffer> staged = unstage(tag, e.id);
    if (!staged) co_return std::nullopt;
    OfferSend send;
    send.transfer_id = new_transfer_id();
    send.room = e.room;
    send.offer_id = e.id;
    send.catalog = std::move(staged->catalog);
    auto expecting = set_expected_peer(tag, e.room, staged->to);
    co_await std::move(expecting);
    std::string transfer_id = send.transfer_id;
    auto starting = start_offer_send(state, co_await asio::this_coro::executor, std::move(send), seams.watch);
    co_await std::move(starting);
    co_return transfer_id;
  }
  if (e.kind == TAG_OFFER_DECLINED || e.kind == TAG_OFFER_CANCELED) (void)unstage(tag, e.id);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> run_tag_inbox(AppState state, std::uint64_t generation, TagInboxSeams seams) {
  TagState& tag = *state.tag;
  quarn::tag::TagInboxHandlers h;
  h.options.limits_wait = seams.limits_wait;
  h.wait = seams.wait;
  h.current = [&tag, generation] { return tag.generation.load() == generation; };
  h.connected = [&](std::vector<std::string> caps) {
    {
      std::lock_guard lock(tag.info_lock);
      tag.info.inbox_up = true;
      tag.info.hub_caps = caps;
    }
    broadcast_status(state, true, std::move(caps));
  };
  h.event = [&](quarn::TagEvent event) -> asio::awaitable<void> {
    auto handling = handle_event(state, event, seams);
    std::optional<std::string> transfer_id = co_await std::move(handling);
    TagEvent page = page_event(std::move(event));
    if (transfer_id) page.transfer_id = std::move(*transfer_id);
    (void)broadcast_event(state, WsEvent(std::move(page)));
  };
  h.disconnected = [&](const Error* failure, std::size_t attempt) {
    if (failure && attempt == 0) tag_line(tag, "[tag] inbox: " + failure->message);
    {
      std::lock_guard lock(tag.info_lock);
      tag.info.inbox_up = false;
    }
    broadcast_status(state, false);
  };
  auto loop = quarn::tag::run_tag_inbox_loop(state.signal_url, std::move(h));
  co_await std::move(loop);
}

}  // namespace quarn::webd
