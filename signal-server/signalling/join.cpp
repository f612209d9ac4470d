// The join of a room: its checks in order (already joined, code length, role, throttle,
// person-to-person codes), the client's declaration, the version policy, the seat and what follows
// it (TURN grant, policy limits, pairing or fan-out).
#include "signal-server/signalling/join.hpp"

#include <cstdio>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "signal-server/auth/cloud_gate.hpp"
#include "signal-server/signalling/detail/ws_session.hpp"
#include "signal-server/signalling/frames.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/signalling/limits_record.hpp"
#include "signal-server/signalling/room.hpp"
#include "signal-server/signalling/session.hpp"
#include "signal-server/signalling/tag_events.hpp"
#include "signal-server/signalling/turn.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

// Positions matter: read_join addresses these names by index, 0 for code up to 6 for wireRev, and
// the 2 it passes makes the first two required. The array form follows the same order, so a new
// field belongs at the end.
constexpr std::string_view JOIN_FIELDS[] = {"code", "role", "allowFanout", "appVersion", "platform", "sigRev", "wireRev"};

json::JsonResult<JoinRequest> read_join(const json::Value& v) {
  auto r = json::RecordReader::open(v, "Join", JOIN_FIELDS, 2);
  if (!r) return std::unexpected(std::move(r.error()));
  std::string code;
  Role role = Role::Sender;
  JoinRequest out;
  r->text(0, code)
      .custom(1, role, role_from_value)
      .boolean(2, out.allow_fanout)
      .text(3, out.app_version)
      .text(4, out.platform)
      .uint(5, out.sig_rev)
      .uint(6, out.wire_rev);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace

// One bad field costs the whole declaration: with a valid appVersion but a sigRev given as text,
// read_join fails and the client counts as having declared nothing. The join still goes on, and
// the version check then sees an empty app_version.
JoinRequest read_join_payload(const std::optional<json::Value>& payload) {
  if (!payload) return {};
  auto read = read_join(*payload);
  return read ? std::move(*read) : JoinRequest{};
}

// The first rule that decides returns. For a readable version below the minimum and a grace date
// of 1000, a now of 1000 still gives Advise, while 1001 gives Refuse with BelowFloor.
VersionJudgement judge_client_version(const VersionPolicy& policy, std::string_view app_version,
                                      std::string_view platform, std::int64_t now) {
  const auto refuse = [](RefusalReason reason) { return VersionJudgement{VersionVerdict::Refuse, reason}; };
  // An undeclared version skips the list, so an empty entry there cannot block clients that sent
  // none.
  if (!app_version.empty())
    for (const auto& blocked : policy.blocked_apps)
      if (blocked == app_version) return refuse(RefusalReason::Blocked);
  const auto version = parse_app_version(app_version);
  if (!version) return policy.reject_unversioned ? refuse(RefusalReason::Unversioned) : VersionJudgement{};
  if (!policy.min_app) return {};
  const auto min_text = resolve_for_platform(*policy.min_app, platform);
  const auto minimum = min_text ? parse_app_version(*min_text) : std::nullopt;
  // No minimum for this platform, or one that cannot be parsed, accepts the client, as does a
  // version equal to the minimum.
  if (!minimum || *version >= *minimum) return {};
  // Below the minimum: advice until the grace date has passed; a missing or unreadable date never
  // refuses.
  std::optional<std::int64_t> grace;
  if (policy.grace_until)
    if (auto text = resolve_for_platform(*policy.grace_until, platform)) grace = parse_rfc3339(*text);
  if (grace && *grace < now) return refuse(RefusalReason::BelowFloor);
  // The reason is filler here; handle_join reads it only on Refuse.
  return {VersionVerdict::Advise, RefusalReason::Blocked};
}

// hard_after is copied as the policy's text without parsing, whereas judge_client_version needs a
// readable date to refuse. A minimum or date the policy lacks for the platform becomes empty, and
// encode_limits then leaves it out; an empty update_url is replaced by a default.
Limits policy_limits(const VersionPolicy& policy, std::string_view platform, std::string plan, std::uint64_t max_bytes,
                     bool tag_service) {
  Limits l;
  l.plan = std::move(plan);
  l.max_bytes = max_bytes;
  if (policy.min_app) l.min_app = resolve_for_platform(*policy.min_app, platform).value_or("");
  l.latest_app = policy.latest_app;
  if (policy.grace_until) l.hard_after = resolve_for_platform(*policy.grace_until, platform).value_or("");
  l.update_url = policy.update_url.empty() ? std::string(DOWNLOAD_PAGE) : policy.update_url;
  l.notice = policy.notice;
  l.disabled_caps = policy.disabled_caps;
  l.server_caps = server_caps(tag_service);
  return l;
}

namespace {

// The refusal of a version: its counter, the live entry, the event and the upgrade frame.
void refuse_version(WsSession& s, const Envelope& env, const VersionPolicy& policy, const JoinRequest& req,
                    RefusalReason reason) {
  auto& hub = s.hub();
  const auto label = refusal_label(reason);
  {
    // The counter map belongs to the hub, not the session; the inner block frees its lock before
    // the logging and sending that follow.
    std::lock_guard lock(hub.version_rejects.mutex);
    ++hub.version_rejects.map[std::string(label)];
  }
  set_session_rejected(hub, s.session_id, label, static_cast<std::int64_t>(unix_now_seconds()));
  log_event(LogLevel::Info, "version_reject",
            {{"event", "version_reject"}, {"session", s.session_id}, {"reason", label}, {"app_version", req.app_version},
             {"platform", req.platform}});
  std::string min_app;
  if (reason == RefusalReason::BelowFloor && policy.min_app)
    min_app = resolve_for_platform(*policy.min_app, req.platform).value_or("");
  const auto refusal = upgrade_required_message(policy.update_url, reason, req.app_version, min_app);
  s.send_text(encode_error_envelope(env.code, refusal.message, refusal.min_app, refusal.update_url));
}

// After a seat, under a policy in force: its values for the client's platform.
void send_policy_limits(WsSession& s, const std::string& code, const JoinRequest& req, bool advised) {
  auto& hub = s.hub();
  // The policy is read afresh, after the wait for the seat, so it can differ from the one judged
  // in handle_join. If none is in force by now, neither the limits nor the advise event go out,
  // even with advised set.
  const auto policy = hub.version_policy.effective_policy();
  if (!policy) return;
  const auto& claims = s.start.claims;
  std::string plan = claims ? std::string(plan_name(claims->plan)) : std::string();
  // Only a signed-in Free account gets 524288000; other plans and anonymous clients get 0, which
  // the record still carries.
  const std::uint64_t max_bytes = claims && claims->plan == Plan::Free ? FREE_PLAN_MAX_BYTES : 0;
  auto limits = policy_limits(*policy, req.platform, std::move(plan), max_bytes, hub.tags != nullptr);
  s.send_text(encode_envelope(Envelope{MsgKind::Limits, code, std::nullopt, encode_limits(std::move(limits))}));
  if (advised)
    log_event(LogLevel::Info, "version_advise",
              {{"event", "version_advise"}, {"session", s.session_id}, {"app_version", req.app_version},
               {"platform", req.platform}});
}

void send_turn_grant(WsSession& s, const std::string& code) {
  const auto env = process_env();
  if (auto grant = turn_grant(env, unix_now_seconds())) s.send_text(turn_frame(code, *grant));
}

}  // namespace

// s and env are references held across several co_await points, so the caller must keep both alive
// until this finishes. joined_code, role and fanout are set only after a Seated outcome, so the
// exits before it leave them as they were.
asio::awaitable<Flow> handle_join(WsSession& s, const Envelope& env) {
  auto& hub = s.hub();
  const auto refuse = [&s, &env](std::string_view message) {
    s.send_text(error_frame(env.code, message));
    return Flow::End;
  };
  if (s.joined_code) co_return refuse(MSG_ALREADY_JOINED);
  // 128 bytes pass, 129 do not. The error carries an empty code rather than echoing the long one,
  // and the check comes early so that such a code never reaches the throttle.
  if (env.code.size() > MAX_CODE_BYTES) {
    s.send_text(error_frame("", MSG_CODE_TOO_LONG));
    co_return Flow::End;
  }
  // A join without a role gets no reply and does not go through the throttle.
  if (!env.role) co_return Flow::Continue;
  const Role role = *env.role;
  const std::string& code = env.code;

  if (!hub.join_throttle.check_rate_limit(s.start.client_ip, code)) {
    log_event(LogLevel::Info, "join_throttled",
              {{"event", "join_throttled"}, {"session", s.session_id}, {"ip", log_ip_prefix(s.start.client_ip)}});
    co_return refuse(MSG_JOIN_THROTTLED);
  }
  // Person-to-person rooms open only to the parties of an accepted tag offer, each in its role.
  if (is_tag_room_code(code) && hub.tags) {
    const auto& claims = s.start.claims;
    if (!claims || claims->sub.empty()) co_return refuse(MSG_TAG_ROOM_REFUSED);
    if (!co_await tag_room_authorized(hub.tags, code, claims->sub, role)) co_return refuse(MSG_TAG_ROOM_REFUSED);
  }

  const JoinRequest req = read_join_payload(env.payload);
  // Recorded ahead of the version check, so a refused client's declaration is kept too.
  set_session_client(hub, s.session_id, req.app_version, req.platform, req.sig_rev, req.wire_rev,
                     static_cast<std::int64_t>(unix_now_seconds()));

  bool advised = false;
  if (const auto policy = hub.version_policy.effective_policy()) {
    const auto judged = judge_client_version(*policy, req.app_version, req.platform,
                                             static_cast<std::int64_t>(unix_now_seconds()));
    if (judged.verdict == VersionVerdict::Refuse) {
      refuse_version(s, env, *policy, req, judged.reason);
      co_return Flow::End;
    }
    advised = judged.verdict == VersionVerdict::Advise;
  }

  Seat seat{s.session_id, s.outbound};
  std::string seat_code = code;
  const auto outcome = co_await seat_peer(hub, std::move(seat_code), role, req.allow_fanout, std::move(seat));
  switch (outcome.kind) {
    case SeatOutcome::Kind::InUse:
      fmt::print(stderr, "[hub] refused {} on session {}: code already in use (1-to-many off)\n", role_name(role),
                 s.session_id);
      std::fflush(stderr);
      co_return refuse(MSG_CODE_IN_USE);
    case SeatOutcome::Kind::FanoutAssigned:
      // The session is not marked as joined here: the client gets the sub-room's id and
      // joined_code stays unset.
      s.send_text(assign_frame(code, outcome.room_id));
      co_return Flow::End;
    case SeatOutcome::Kind::Seated: break;
  }

  s.joined_code = code;
  s.role = role;
  s.fanout = req.allow_fanout;
  set_session_seat(hub, s.session_id, code, role_name(role), static_cast<std::int64_t>(unix_now_seconds()));
  log_event(LogLevel::Info, "join",
            {{"event", "join"}, {"session", s.session_id}, {"code_id", short_hash_hex(code)}, {"role", role_name(role)},
             {"paired", outcome.paired}});
  send_turn_grant(s, code);
  send_policy_limits(s, code, req, advised);
  if (!outcome.paired) co_return Flow::Continue;
  // A receiver may already be waiting when a fan-out sender arrives. If adopt_waiting_receiver
  // returns true, announce_pair is skipped; otherwise the two are announced as an ordinary pair.
  if (role == Role::Sender && req.allow_fanout) {
    std::string adopt_code = code;
    OutboundSender own = s.outbound;
    if (co_await adopt_waiting_receiver(hub, std::move(adopt_code), std::move(own))) co_return Flow::Continue;
  }
  std::string pair_code = code;
  co_await announce_pair(hub, std::move(pair_code));
  co_return Flow::Continue;
}

}  // namespace quarn::hub
