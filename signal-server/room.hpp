#pragma once
// The room table's entries: the peers seated under one room code, each seat holding the session id
// and a sending handle of that session's outbound queue, which is how other sessions reach it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "signal-server/outbound.hpp"
#include "signal/message.hpp"

namespace quarn::hub {

struct HubState;

struct Seat {
  std::uint64_t session_id = 0;
  OutboundSender queue;
};

struct Room {
  std::optional<Seat> sender;
  std::optional<Seat> receiver;

  std::optional<Seat>& seat(Role role) { return role == Role::Sender ? sender : receiver; }
  bool empty() const { return !sender && !receiver; }
};

inline Role opposite(Role role) { return role == Role::Sender ? Role::Receiver : Role::Sender; }

// Seats the session in the role of the room `code`, creating the room. False when that seat is
// taken.
boost::asio::awaitable<bool> seat_peer(HubState& hub, std::string code, Role role, Seat seat);

// Under the room table's lock: removes the session's seat when it still holds this queue, queues a
// `bye` for the other role's seat when it is taken, and removes a room left without seats.
boost::asio::awaitable<void> leave_room(HubState& hub, std::string code, Role role, OutboundSender queue);

}  // namespace quarn::hub
