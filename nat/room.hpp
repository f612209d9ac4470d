#pragma once
// Meeting the peer at the hub: joining the room and waiting until the other role is present, and
// waiting for the peer's offer or answer on a joined room (the HTTPS set-up's announcement).
//
// The decisions of both waits are small state machines fed with events and the current time, so
// their schedules can be checked on virtual time; the coroutines only feed them.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "signal/client.hpp"

namespace quarn {

using SetupClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds JOIN_DEFAULT_LIMIT{20'000};
// A receiver refused with "already in use" joins again after this pause, until its deadline: the seat
// may be a dead receiver's that the hub (or a host's room watcher) still holds for a moment.
inline constexpr std::chrono::milliseconds JOIN_IN_USE_RETRY{250};
// Assigned sub-rooms followed before giving up.
inline constexpr int JOIN_MAX_REASSIGNMENTS = 2;

inline constexpr std::string_view TOO_MANY_REASSIGNMENTS_TEXT = "signal: too many sub-room reassignments";
inline constexpr std::string_view CLOSED_BEFORE_PEER_TEXT = "signal closed before peer joined";
inline constexpr std::string_view PEER_WAIT_TIMEOUT_TEXT = "timed out waiting for peer";
inline constexpr std::string_view CLOSED_BEFORE_OFFER_TEXT = "signal closed before peer offer";
inline constexpr std::string_view OFFER_WAIT_TIMEOUT_TEXT = "https: timed out waiting for the peer's offer";

// The end of a peer wait that ran out with nobody else in the room.
Error peer_wait_timeout();
// Whether `e` is that end (its mark, not its text: a hub's or peer's words may read the same).
inline bool nobody_joined(const Error& e) { return e.kind == ErrorKind::Timeout && e.peer_never_came; }

// The decisions of join_and_wait_peer.
class PeerWait {
 public:
  struct Keep {};      // discard the event, keep waiting
  struct Present {};   // the peer is in the room
  struct Join {        // join this room now (an assigned one)
    std::string room;
  };
  struct RetryAt {     // join the same room again at this time
    SetupClock::time_point at;
  };
  using Step = std::variant<Keep, Present, Join, RetryAt, Error>;

  PeerWait(Role role, std::string room, SetupClock::time_point deadline);

  SetupClock::time_point deadline() const { return deadline_; }
  const std::string& room() const { return room_; }

  Step on_event(const SignalEvent& event, SetupClock::time_point now);
  Error on_closed() const;
  // The deadline's end at `now`: the refusal as "already in use" when the deadline passed while the
  // hub had not yet had a retry pause to answer the rejoin it refused before (the seat never freed),
  // else the peer wait's time-out. Without `now`, the time-out.
  Error on_deadline(std::optional<SetupClock::time_point> now = std::nullopt) const;

 private:
  Role role_;
  std::string room_;
  SetupClock::time_point deadline_;
  int reassignments_ = 0;
  std::optional<Error> in_use_;  // the refusal being retried, until another answer comes
  SetupClock::time_point rejoin_at_{};
};

// A room id the hub makes for the sub-room of a one-to-many room: the code, "#" and 32 lower-case
// hexadecimal digits.
bool is_sub_room_of(std::string_view room, std::string_view code);

// Joins `code` with `role` and returns the room once the other role is present. `limit` defaults to
// 20 s and bounds everything, rejoins included. A failed join is returned unchanged.
boost::asio::awaitable<Result<SignalClient>> join_and_wait_peer(std::string url, std::string code, Role role,
                                                                std::optional<std::chrono::milliseconds> limit = {},
                                                                SignalOptions options = {});

struct AnnouncementTiming {
  std::chrono::milliseconds limit{30'000};  // for the first offer
  std::chrono::milliseconds settle{120};    // after each offer, for a newer one
};

// The decisions of await_peer_announcement.
class AnnouncementWait {
 public:
  AnnouncementWait(SetupClock::time_point now, AnnouncementTiming timing = {});

  SetupClock::time_point deadline() const { return deadline_; }
  // A result ends the wait; none keeps waiting (until the possibly moved deadline).
  std::optional<Result<Offer>> on_event(const SignalEvent& event, SetupClock::time_point now);
  // The hub connection ended.
  Result<Offer> on_closed();
  Result<Offer> on_deadline();

 private:
  AnnouncementTiming timing_;
  SetupClock::time_point deadline_;
  std::optional<Offer> latest_;
};

// The peer's offer or answer on a joined room; re-sent offers settle on the newest.
boost::asio::awaitable<Result<Offer>> await_peer_announcement(SignalClient& client, AnnouncementTiming timing = {});

}  // namespace quarn
