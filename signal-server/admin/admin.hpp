#pragma once
// The admin API's building blocks that need no HTTP: the token gate, the version-policy view and
// its PUT guard, the live-session snapshot with the replies built on it, the live-session scrub of
// an erasure and the two archive line filters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "signal-server/base/live_session.hpp"
#include "signal-server/base/policy.hpp"
#include "signal-server/store/store_archive.hpp"

namespace quarn::hub {

struct HubState;
class VersionPolicyStore;

// Whether the request's `Authorization` value carries exactly the configured token. No token
// configured, no bearer token or another length: no. Equal lengths are compared over every byte
// before deciding, so the time does not tell where a difference lies.
bool check_admin_token(const std::optional<std::string>& configured, std::optional<std::string_view> authorization);

// The policy's JSON object with every member name in byte order, empty members left out.
json::Value policy_value(const VersionPolicy& policy);
// {"effective":<policy or null>,"overridden":<bool>}.
std::string version_policy_view(const VersionPolicyStore& store);

// The refusal text when a new policy, unforced, blocks `own_release` or the latest release (the new
// policy's `latestApp`, else that of the policy in force), or sets a `minApp` above the newer of the
// two; none when it may be installed.
std::optional<std::string> policy_guard_refusal(const VersionPolicy& fresh, const std::optional<VersionPolicy>& current,
                                                std::string_view own_release);

// Copies every live session under the table's lock, then, with the lock released, sorts the copies
// by `connected_at` (stable).
std::vector<LiveSession> snapshot_live_sessions(const HubState& hub);
// The locked part alone: the copies in the table's order. The signalling loop waits while it runs.
std::vector<LiveSession> copy_live_sessions(const HubState& hub);

// The reply of GET /admin/sessions: {"count":N,"sessions":[...]}, absent members left out and the
// room code shown only as its short hash.
std::string sessions_reply(const std::vector<LiveSession>& rows);

// The reply of GET /admin/stats for one snapshot and the hub's counters and settings.
std::string stats_reply(const HubState& hub, const std::vector<LiveSession>& rows);

// Clears the personal fields of every live session of the subject (`ip` becomes empty); the
// sessions go on. The number of entries changed.
std::uint64_t scrub_live_sessions(HubState& hub, std::string_view subject);

// Drops the lines whose integer `connected_at` lies in [from, to) and, with a user, whose `user_sub`
// is that text.
LineDecider history_clear_filter(std::int64_t from, std::int64_t to, std::optional<std::string> user);

// The subject's lines: dropped when hard, else rewritten with `user_sub`, `username`, `ip`, `city`
// and `rungs` set to null.
LineDecider forget_archive_filter(std::string subject, bool hard);

}  // namespace quarn::hub
