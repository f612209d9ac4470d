// The session's own bookkeeping, and the handlers whose full rules come with their own services:
// until then a join seats the peer without further checks, and relay data, statistics, tag
// subscriptions and the tick do nothing.
#include <algorithm>

#include "core/clock.hpp"
#include "signal-server/detail/ws_session.hpp"
#include "signal-server/frames.hpp"
#include "signal-server/hub_state.hpp"
#include "signal-server/room.hpp"
#include "signal-server/session.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

void WsSession::send_text(std::string text) const { (void)try_queue_frame(outbound, OutFrame::text(std::move(text))); }

bool WsSession::take_control_token(Instant now) {
  double elapsed = 0.0;
  if (now > control_refill_at) elapsed = std::chrono::duration<double>(now - control_refill_at).count();
  control_tokens = std::min(control_tokens + elapsed * CONTROL_PER_SEC, CONTROL_BURST);
  control_refill_at = now;
  if (control_tokens < 1.0) return false;
  control_tokens -= 1.0;
  return true;
}

void WsSession::return_control_token() { control_tokens = std::min(control_tokens + 1.0, CONTROL_BURST); }

asio::awaitable<Flow> handle_join(WsSession& s, const Envelope& env) {
  if (!env.role) co_return Flow::Continue;
  if (s.joined_code) {
    s.send_text(error_frame(env.code, MSG_ALREADY_JOINED));
    co_return Flow::End;
  }
  Seat seat{s.session_id, s.outbound};
  const bool seated = co_await seat_peer(s.hub(), env.code, *env.role, std::move(seat));
  if (!seated) {
    s.send_text(error_frame(env.code, MSG_CODE_IN_USE));
    co_return Flow::End;
  }
  s.joined_code = env.code;
  s.role = *env.role;
  set_session_seat(s.hub(), s.session_id, env.code, role_name(*env.role), static_cast<std::int64_t>(unix_now_seconds()));
  co_return Flow::Continue;
}

asio::awaitable<void> handle_relay_text(WsSession&, const Envelope&, std::string) { co_return; }

asio::awaitable<void> handle_relay_binary(WsSession&, std::string) { co_return; }

asio::awaitable<void> handle_stats(WsSession&, const Envelope&) { co_return; }

// Without a tag store a signed-in subscription has nothing to deliver.
asio::awaitable<void> handle_tag_sub(WsSession&, const Envelope&) { co_return; }

asio::awaitable<Flow> handle_tick(WsSession&) { co_return Flow::Continue; }

}  // namespace quarn::hub
