// Relay data through the hub: the relay switch, the per-connection byte budget and the delivery of
// an accepted message to the other role of the room, with fault injection when it is configured.
#include <algorithm>
#include <chrono>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "signal-server/signalling/detail/ws_session.hpp"
#include "signal-server/signalling/forward.hpp"
#include "signal-server/signalling/frames.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/signalling/room.hpp"
#include "signal-server/signalling/session.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

// The session's relay messages reach the peer in the order sent: the loop reads on only once the
// message is on the peer's queue (or, with an injected delay, handed to its own task).
asio::awaitable<void> relay_to_peer(WsSession& s, OutFrame frame) {
  auto& hub = s.hub();
  const auto& cfg = hub.hub_config;
  const ChaosSettings chaos{cfg.chaos_loss, cfg.chaos_dup, cfg.chaos_delay_ms};
  const Role to = opposite(s.role);
  if (!chaos.active()) {
    co_await forward_to_peer(hub, *s.joined_code, to, std::move(frame));
    co_return;
  }
  auto shared = s.start.hub;
  std::string code = *s.joined_code;
  co_await chaos_forward(std::move(shared), std::move(code), to, std::move(frame), chaos, s.chaos_rng);
}

}  // namespace

bool relay_permit(WsSession& s, std::uint32_t cost) {
  auto& hub = s.hub();
  const auto& cfg = hub.hub_config;
  const std::string& code = *s.joined_code;
  if (!cfg.enable_relay) {
    if (!s.relay_noticed) {
      s.relay_noticed = true;
      s.send_text(error_frame(code, MSG_RELAY_DISABLED));
    }
    return false;
  }
  if (!s.relay_noticed) {
    s.relay_noticed = true;
    record_session_stats(hub, s.session_id, "ws-relay", 0, {}, static_cast<std::int64_t>(unix_now_seconds()));
    const auto code_id = short_hash_hex(code);
    log_event(LogLevel::Info, "relay", {{"event", "relay"}, {"session", s.session_id}, {"code_id", code_id}});
  }
  if (cfg.relay_bytes_per_sec <= 0) return true;
  const double rate = static_cast<double>(cfg.relay_bytes_per_sec);
  const auto now = app_clock().mono_now();
  double elapsed = 0.0;
  if (now > s.relay_refill_at) elapsed = std::chrono::duration<double>(now - s.relay_refill_at).count();
  s.relay_tokens = std::min(s.relay_tokens + elapsed * rate, rate);
  s.relay_refill_at = now;
  if (static_cast<double>(cost) <= s.relay_tokens) {
    s.relay_tokens -= static_cast<double>(cost);
    return true;
  }
  s.send_text(error_frame(code, MSG_RELAY_RATE));
  return false;
}

// Counted where the hub takes the message on, so the admin views show a relayed session's bytes
// while it runs.
asio::awaitable<void> handle_relay_text(WsSession& s, std::string text) {
  if (!relay_permit(s, static_cast<std::uint32_t>(text.size()))) co_return;
  s.return_control_token();
  add_relayed_bytes(s.hub(), s.session_id, text.size());
  OutFrame frame = OutFrame::text(std::move(text));
  co_await relay_to_peer(s, std::move(frame));
}

asio::awaitable<void> handle_relay_binary(WsSession& s, std::string bytes) {
  if (!relay_permit(s, static_cast<std::uint32_t>(bytes.size()))) co_return;
  add_relayed_bytes(s.hub(), s.session_id, bytes.size());
  OutFrame frame = OutFrame::binary(std::move(bytes));
  co_await relay_to_peer(s, std::move(frame));
}

}  // namespace quarn::hub
