/*
 * Seats sessions in rooms and takes them out again. Both coroutines hold the table's lock until
 * they return, so creating, changing and erasing a room is one step to the other.
 */
#include "signal-server/room.hpp"

#include "signal-server/frames.hpp"
#include "signal-server/hub_state.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

asio::awaitable<bool> seat_peer(HubState& hub, std::string code, Role role, Seat seat) {
  auto guard = co_await hub.rooms.lock.lock();
  auto& room = hub.rooms.rooms[code];
  if (!room) room = std::make_shared<Room>();
  auto& slot = room->seat(role);
  if (slot) co_return false;
  slot = std::move(seat);
  co_return true;
}

asio::awaitable<void> leave_room(HubState& hub, std::string code, Role role, OutboundSender queue) {
  auto guard = co_await hub.rooms.lock.lock();
  auto it = hub.rooms.rooms.find(code);
  if (it == hub.rooms.rooms.end()) co_return;
  auto& room = *it->second;
  auto& own = room.seat(role);
  // The queue comparison keeps a session that does not hold this seat from clearing the one that
  // does.
  if (own && own->queue.same_queue(queue)) own.reset();
  if (auto& other = room.seat(opposite(role))) (void)try_queue_frame(other->queue, OutFrame::text(bye_frame(code)));
  if (room.empty()) hub.rooms.rooms.erase(it);
}

}  // namespace quarn::hub
