/*
 * Seats sessions in rooms, tells paired peers about each other and clears up when one leaves.
 * Every step runs from start to end under the lock of the room table and has no suspension point
 * while holding it, although the functions are coroutines. Sessions are reached only by queuing
 * frames on the handle kept in their seat. In a fan-out room the sender keeps its seat while
 * receivers are sent on to sub-rooms, either on joining or by being adopted afterwards.
 */
#include "signal-server/signalling/room.hpp"

#include <mutex>

#include "signal-server/signalling/frames.hpp"
#include "signal-server/state/hub_state.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

void queue_text(const Seat& seat, std::string text) { (void)try_queue_frame(seat.queue, OutFrame::text(std::move(text))); }

}  // namespace

asio::awaitable<SeatOutcome> seat_peer(HubState& hub, std::string code, Role role, bool allow_fanout, Seat seat) {
  std::lock_guard lock(hub.rooms.mutex);
  // A new code gets a null entry first, which is filled before the lock is released; the other
  // functions rely on this and dereference without a check.
  auto& entry = hub.rooms.rooms[code];
  if (!entry) entry = std::make_shared<Room>();
  Room& room = *entry;
  // This has to come before the in-use check, because a fan-out room takes further receivers even
  // while its receiver seat is occupied.
  if (role == Role::Receiver && room.fanout && room.live(Role::Sender)) {
    auto id = new_room_id(code);
    queue_text(*room.sender, assign_frame(code, id));
    co_return SeatOutcome{SeatOutcome::Kind::FanoutAssigned, false, std::move(id)};
  }
  // Tested before the seat is filled, since afterwards the sender would count as live and the flag
  // would never be set.
  if (allow_fanout && role == Role::Sender && !room.live(Role::Sender)) room.fanout = true;
  if (room.live(role)) co_return SeatOutcome{SeatOutcome::Kind::InUse, false, {}};
  // A closed seat of this role is replaced; its handle goes with it.
  room.seat(role) = std::move(seat);
  const bool paired = room.sender && room.receiver;
  co_return SeatOutcome{SeatOutcome::Kind::Seated, paired, {}};
}

asio::awaitable<bool> adopt_waiting_receiver(HubState& hub, std::string code, OutboundSender sender_queue) {
  std::lock_guard lock(hub.rooms.mutex);
  auto it = hub.rooms.rooms.find(code);
  if (it == hub.rooms.rooms.end()) co_return false;
  Room& room = *it->second;
  if (!room.fanout || !room.receiver) co_return false;
  if (!room.receiver->live()) {
    room.receiver.reset();
    co_return false;
  }
  const auto id = new_room_id(code);
  auto frame = assign_frame(code, id);
  queue_text(*room.receiver, frame);
  (void)try_queue_frame(sender_queue, OutFrame::text(std::move(frame)));
  // With the seat empty, the moved receiver's later leave_room for this code finds nothing of its
  // own and sends the sender no bye.
  room.receiver.reset();
  co_return true;
}

asio::awaitable<void> announce_pair(HubState& hub, std::string code) {
  const auto frame = peer_joined_frame(code, hub.hub_config.relay_tcp_port);
  std::lock_guard lock(hub.rooms.mutex);
  auto it = hub.rooms.rooms.find(code);
  if (it == hub.rooms.rooms.end()) co_return;
  for (const auto* seat : {&it->second->sender, &it->second->receiver})
    if (*seat) queue_text(**seat, frame);
}

asio::awaitable<void> leave_room(HubState& hub, std::string code, Role role, OutboundSender queue) {
  std::lock_guard lock(hub.rooms.mutex);
  auto it = hub.rooms.rooms.find(code);
  if (it == hub.rooms.rooms.end()) co_return;
  auto& room = *it->second;
  auto& own = room.seat(role);
  // Taken over after this connection's queue closed, or given up to a sub-room: not ours to clear.
  if (!own || !own->queue.same_queue(queue)) co_return;
  own.reset();
  if (room.empty()) {
    hub.rooms.rooms.erase(it);
    co_return;
  }
  if (auto& other = room.seat(opposite(role))) queue_text(*other, bye_frame(code));
}

}  // namespace quarn::hub
