#pragma once
// The tag inbox: one signalling connection to the hub for the signed-in account's tag events, kept
// while the tag state's generation stays the one it started with. Every event reaches the pages as
// a "Tag" record (never with its room); "inbox" records tell them whether it is up. An offer of
// this daemon that the person accepted starts its send here; one declined or canceled is let go.
// Kept by tag/'s inbox loop (its ladder of waits on the app clock, or on the seams' own); only the
// first failure in a row is written.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "signal/tag_inbox.hpp"
#include "tag/inbox_loop.hpp"
#include "webd/state/app_state.hpp"
#include "webd/tags/tag_offer_transfers.hpp"

namespace quarn::webd {

struct TagInboxSeams {
  std::chrono::milliseconds limits_wait = TAG_INBOX_LIMITS_WAIT;
  OfferWatchTiming watch;  // of the sends it starts
  // The ladder's waits, this inbox's own; empty: on the app clock.
  quarn::tag::TagInboxWait wait;
};

// Ends when the generation moved on (checked before each dial and on each event) or when aborted.
boost::asio::awaitable<void> run_tag_inbox(AppState state, std::uint64_t generation, TagInboxSeams seams = {});

}  // namespace quarn::webd
