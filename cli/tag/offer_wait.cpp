// The sender's wait for the person's answer: the outgoing offer's state at the hub, read again
// whenever the live inbox says something (or its 15 s pass), every 5 s without an inbox. The
// hub's expiry of the offer is the only limit.

#include <chrono>

#include <fmt/core.h>

#include "cli/tag/person_seams.hpp"
#include "cli/tag/tag_verbs.hpp"
#include "tag/operations.hpp"

namespace quarn::cli::tagcmd {

namespace {

constexpr std::chrono::milliseconds POLL_PERIOD{5000};
constexpr std::chrono::milliseconds INBOX_WAIT{15000};

// What one poll of the outgoing offers says: the room, the end of the wait, or to wait on.
struct KeepWaiting {};
using PollOutcome = std::variant<std::string, Error, KeepWaiting>;

PollOutcome read_state(const quarn::tag::TagOffers& offers, const std::string& offer_id, const std::string& handle) {
  const quarn::tag::OutgoingOffer* mine = nullptr;
  for (const auto& offer : offers.outgoing)
    if (offer.id == offer_id) mine = &offer;
  if (!mine) return Error(ErrorKind::NotFound, "the offer is gone (expired, or canceled elsewhere)");
  if (mine->state == "expired")
    return Error(ErrorKind::Timeout, fmt::format("the offer expired before @{} answered", handle));
  if (mine->state == "declined") return Error(ErrorKind::Other, fmt::format("@{} declined the offer", handle));
  if (mine->state == "canceled") return Error(ErrorKind::Cancelled, "the offer was canceled");
  if (mine->state == "accepted" && mine->room && !mine->room->empty()) return *mine->room;
  return KeepWaiting{};
}

}  // namespace

asio::awaitable<Result<std::string>> wait_for_answer(const quarn::tag::TagClient& c, std::string offer_id,
                                                     std::string handle, std::optional<PersonInbox> inbox) {
  const PersonSeams seams = person_seams();
  for (;;) {
    auto offers = co_await quarn::tag::list_tag_offers(c);
    if (!offers) co_return std::unexpected(tag_failure(offers.error()));
    PollOutcome outcome = read_state(*offers, offer_id, handle);
    if (auto* room = std::get_if<std::string>(&outcome)) co_return std::move(*room);
    if (auto* error = std::get_if<Error>(&outcome)) co_return std::unexpected(std::move(*error));

    if (!inbox) {
      auto sleeping = seams.sleep(POLL_PERIOD);
      (void)co_await std::move(sleeping);
      continue;
    }
    auto waiting = inbox->next_within(INBOX_WAIT);
    InboxStep step = co_await std::move(waiting);
    if (std::holds_alternative<InboxTimedOut>(step)) continue;
    const std::optional<TagEvent>& event = std::get<0>(step);
    if (!event) {
      // The stream ended: polling alone from here on, without a word.
      inbox.reset();
      continue;
    }
    if (event->id != offer_id) continue;
    if (event->kind == TAG_OFFER_ACCEPTED && !event->room.empty()) co_return event->room;
    if (event->kind == TAG_OFFER_DECLINED)
      co_return std::unexpected(Error(ErrorKind::Other, fmt::format("@{} declined the offer", handle)));
    if (event->kind == TAG_OFFER_CANCELED) co_return std::unexpected(Error(ErrorKind::Cancelled, "the offer was canceled"));
  }
}

}  // namespace quarn::cli::tagcmd
