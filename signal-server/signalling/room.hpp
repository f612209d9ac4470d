#pragma once
// The room table's entries: the peers seated under one room code, each seat holding the session id
// and a sending handle of that session's outbound queue, which is how other sessions reach it. A
// seat whose queue has closed (its writer ended, its teardown not yet run) no longer counts as live
// and is taken over by the next join of its role.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "signal-server/signalling/outbound.hpp"
#include "signal/message.hpp"

namespace quarn::hub {

struct HubState;

struct Seat {
  std::uint64_t session_id = 0;
  OutboundSender queue;

  bool live() const { return !queue.closed(); }
};

struct Room {
  std::optional<Seat> sender;
  std::optional<Seat> receiver;
  // One-to-many: set when a sender allowing several receivers takes a free sender seat; kept for
  // the room's lifetime.
  bool fanout = false;

  std::optional<Seat>& seat(Role role) { return role == Role::Sender ? sender : receiver; }
  bool live(Role role) { return seat(role) && seat(role)->live(); }
  bool empty() const { return !sender && !receiver; }
};

inline Role opposite(Role role) { return role == Role::Sender ? Role::Receiver : Role::Sender; }

struct SeatOutcome {
  enum class Kind : std::uint8_t { Seated, InUse, FanoutAssigned };
  Kind kind = Kind::InUse;
  bool paired = false;  // Seated: both roles now hold a seat
  std::string room_id;  // FanoutAssigned: the receiver's sub-room

  friend bool operator==(const SeatOutcome&, const SeatOutcome&) = default;
};

// Seats the session in the role of the room `code`, creating the room. A receiver of a room whose
// live sender allows fan-out takes no seat: the sender is sent an `assign` for a fresh sub-room and
// the outcome carries the same id for the receiver.
boost::asio::awaitable<SeatOutcome> seat_peer(HubState& hub, std::string code, Role role, bool allow_fanout,
                                              Seat seat);

// A fan-out sender that has just paired: moves a live waiting receiver into a sub-room of its own,
// sending both an `assign` with the same id. True when a receiver was moved; a closed receiver seat
// is removed.
boost::asio::awaitable<bool> adopt_waiting_receiver(HubState& hub, std::string code, OutboundSender sender_queue);

// Queues `peerJoined` on every seat of the room.
boost::asio::awaitable<void> announce_pair(HubState& hub, std::string code);

// Removes the session's seat when it still holds this queue (otherwise nothing changes), queues a
// `bye` for the other role's seat when it is taken, and removes a room left without seats.
boost::asio::awaitable<void> leave_room(HubState& hub, std::string code, Role role, OutboundSender queue);

}  // namespace quarn::hub
