// The session's own bookkeeping, the route report, the sign-in re-validation tick, and the tag
// subscription.
#include <algorithm>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "signal-server/signalling/detail/ws_session.hpp"
#include "signal-server/signalling/frames.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/signalling/room.hpp"
#include "signal-server/signalling/session.hpp"
#include "signal-server/signalling/tag_events.hpp"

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

// An unreadable report (an absent payload among them) changes nothing and is not logged.
asio::awaitable<void> handle_stats(WsSession& s, const Envelope& env) {
  if (!env.payload) co_return;
  auto stats = decode_stats_payload(*env.payload);
  if (!stats) co_return;
  const std::uint64_t reported_rungs = stats->rungs.size();
  record_session_stats(s.hub(), s.session_id, stats->transport, stats->bytes, std::move(stats->rungs),
                       static_cast<std::int64_t>(unix_now_seconds()));
  log_event(LogLevel::Info, "stats",
            {{"event", "stats"}, {"session", s.session_id}, {"transport", stats->transport}, {"bytes", stats->bytes},
             {"files", static_cast<std::uint64_t>(stats->files)}, {"rungs", reported_rungs}});
  co_return;
}

// Subscribed before the replay, so what is pushed meanwhile is not missed (it may come twice).
asio::awaitable<void> handle_tag_sub(WsSession& s, const Envelope&) {
  const auto& claims = s.start.claims;
  // A token without a subject names nobody the tag tables could hold.
  if (!claims || claims->sub.empty()) {
    s.send_text(error_frame("", MSG_TAG_NEEDS_SIGN_IN));
    co_return;
  }
  auto& hub = s.hub();
  if (!hub.tags) co_return;
  const std::string subject = claims->sub;
  co_await subscribe_tag_events(hub, subject, s.outbound);
  const auto user_id = short_hash_hex(subject);
  log_event(LogLevel::Info, "tag_sub",
            {{"event", "tag_sub"}, {"session", s.session_id}, {"user_id", std::string_view(user_id)}});
  auto replayed = co_await replay_tag_events(hub.tags, subject, s.outbound);
  if (!replayed)
    log_event(LogLevel::Warn, "tag_replay_failed",
              {{"event", "tag_replay_failed"},
               {"user_id", std::string_view(user_id)},
               {"error", std::string_view(replayed.error().message)}});
}

// On a hub that requires sign-in: the 12-hour limit first, then, once the last check is 900 s old,
// the session's own token verified again. A token that no longer verifies, or names nobody, ends
// the session.
asio::awaitable<Flow> handle_tick(WsSession& s) {
  auto& hub = s.hub();
  if (!hub.auth_state.required) co_return Flow::Continue;
  const auto now = app_clock().mono_now();
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  if (duration_cast<seconds>(now - s.started_at) >= SESSION_MAX_AGE) {
    s.send_text(error_frame("", MSG_SESSION_EXPIRED_RECONNECT));
    co_return Flow::End;
  }
  if (duration_cast<seconds>(now - s.verified_at) < REVERIFY_AFTER) co_return Flow::Continue;
  if (s.start.bearer) {
    std::string token = *s.start.bearer;
    const auto claims = co_await verify_bearer_token(hub.auth_state, std::move(token));
    if (claims && !claims->sub.empty()) {
      s.verified_at = app_clock().mono_now();
      co_return Flow::Continue;
    }
  }
  log_event(LogLevel::Info, "auth_revalidate_fail", {{"event", "auth_revalidate_fail"}, {"session", s.session_id}});
  s.send_text(error_frame("", MSG_SESSION_EXPIRED_REAUTH));
  co_return Flow::End;
}

}  // namespace quarn::hub
