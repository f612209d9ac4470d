/*
 * Holds the decisions and JSON replies behind the admin API, kept apart from the HTTP handlers.
 * Session reports work in two steps: the live table is copied under its lock, then the copies are
 * sorted, counted and written out with the lock released. A policy change is weighed against the
 * server's own release and the latest known one. Erasure has two halves that clear the same five
 * fields: `scrub_live_sessions` for sessions in memory and the soft form of
 * `forget_archive_filter` for archived lines.
 */
#include "signal-server/admin/admin.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>

#include "core/digest.hpp"
#include "signal-server/auth/auth.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/policy/policy_check.hpp"
#include "signal-server/policy/policy_store.hpp"

namespace quarn::hub {

bool check_admin_token(const std::optional<std::string>& configured, std::optional<std::string_view> authorization) {
  if (!configured) return false;
  const auto token = bearer_token(authorization);
  // The length test also keeps the loop below within both strings, since it indexes them with one
  // counter.
  if (!token || token->size() != configured->size()) return false;
  // Collects the differing bits of all positions: 'a' against 'b' leaves 0x03, and no later equal
  // byte can clear it. Returning at the first difference would let the timing show its position.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token->size(); ++i)
    diff |= static_cast<unsigned char>((*token)[i] ^ (*configured)[i]);
  return diff == 0;
}

json::Value policy_value(const VersionPolicy& policy) {
  // The policy's own writer knows which members to leave out; reading its text back sorts the names.
  auto value = json::parse(policy_json(policy));
  // Text that cannot be read back gives an empty object, not null, so it stays distinct from "no
  // policy" in `version_policy_view`.
  return value ? std::move(*value) : json::Value(json::Object{});
}

std::string version_policy_view(const VersionPolicyStore& store) {
  const auto effective = store.effective_policy();
  json::Object view;
  view.set("effective", effective ? policy_value(*effective) : json::Value());
  view.set("overridden", store.has_override());
  return json::to_string(json::Value(std::move(view)));
}

std::optional<std::string> policy_guard_refusal(const VersionPolicy& fresh, const std::optional<VersionPolicy>& current,
                                                std::string_view own_release) {
  // Stays empty when neither the new policy nor the current one names a latest release.
  const std::string latest = !fresh.latest_app.empty() ? fresh.latest_app : current ? current->latest_app : std::string();
  for (const auto& entry : fresh.blocked_apps) {
    // Entries are compared as text. Without the emptiness test, an empty entry would match an
    // unknown latest release.
    if (entry == own_release || (!latest.empty() && entry == latest))
      return "blockedApps contains this server's own release (" + std::string(own_release) +
             ") or the policy's latestApp (" + latest +
             ") \u2014 almost certainly a typo for the broken version. Repeat with ?force=1 if intended.";
  }
  // A minimum above every release anyone knows of would refuse every client.
  std::string newest(own_release);
  const auto own = parse_app_version(own_release);
  // An own release that does not parse gives way to a latest that does. If neither parses, the
  // minimum check below is skipped.
  if (const auto l = parse_app_version(latest); l && (!own || *l > *own)) newest = latest;
  const auto newest_version = parse_app_version(newest);
  if (fresh.min_app && newest_version) {
    std::vector<std::string> minimums;
    // `min_app` holds either one text for all platforms or a map from platform to text; both
    // become one list, so a single platform's minimum can cause the refusal.
    if (const auto* one = std::get_if<std::string>(&fresh.min_app->value))
      minimums.push_back(*one);
    else
      for (const auto& [platform, text] : std::get<std::map<std::string, std::string>>(fresh.min_app->value))
        minimums.push_back(text);
    for (const auto& text : minimums) {
      const auto v = parse_app_version(text);
      // Strictly above: with own release 1.4.0 and latest 1.5.0, a minimum of 1.5.0 passes and
      // 1.6.0 is refused. A minimum that does not parse is passed over here.
      if (v && *v > *newest_version)
        return "minApp " + text + " is above the newest known release (" + newest +
               ") \u2014 every client would be refused. Repeat with ?force=1 if intended.";
    }
  }
  return std::nullopt;
}

std::vector<LiveSession> copy_live_sessions(const HubState& hub) {
  std::vector<LiveSession> rows;
  std::lock_guard lock(hub.live_sessions.mutex);
  rows.reserve(hub.live_sessions.map.size());
  for (const auto& [id, entry] : hub.live_sessions.map) rows.push_back(entry);
  return rows;
}

std::vector<LiveSession> snapshot_live_sessions(const HubState& hub) {
  // The lock is already released when this returns, so sorting does not hold up users of the
  // table.
  auto rows = copy_live_sessions(hub);
  std::ranges::stable_sort(rows, {}, &LiveSession::connected_at);
  return rows;
}

namespace {

void set_if(json::Object& o, std::string key, const std::optional<std::string>& v) {
  if (v) o.set(std::move(key), *v);
}

// Empty or zero members are left out, so a reader cannot tell a time of 0 ms from one never
// recorded.
json::Value rung_value(const RungOutcome& r) {
  json::Object o;
  if (!r.rung.empty()) o.set("rung", r.rung);
  if (r.ms != 0) o.set("ms", r.ms);
  if (!r.err.empty()) o.set("err", r.err);
  return o;
}

json::Value session_value(const LiveSession& s) {
  json::Object o;
  o.set("id", s.id);
  o.set("connected_at", s.connected_at);
  o.set("ip", s.ip);
  set_if(o, "country", s.country);
  set_if(o, "city", s.city);
  set_if(o, "user_sub", s.user_sub);
  set_if(o, "username", s.username);
  o.set("plan", s.plan);
  set_if(o, "role", s.role);
  if (s.code) o.set("code_id", short_hash_hex(*s.code));
  set_if(o, "transport", s.transport);
  o.set("bytes", session_bytes(s));
  // A present but empty list is written as [], while an absent one, as after a scrub, leaves the
  // member out.
  if (s.rungs) {
    json::Array rungs;
    rungs.reserve(s.rungs->size());
    for (const auto& r : *s.rungs) rungs.push_back(rung_value(r));
    o.set("rungs", std::move(rungs));
  }
  o.set("last_seen", s.last_seen);
  set_if(o, "app_version", s.app_version);
  set_if(o, "platform", s.platform);
  if (s.sig_rev) o.set("sig_rev", *s.sig_rev);
  if (s.wire_rev) o.set("wire_rev", *s.wire_rev);
  set_if(o, "rejected", s.rejected);
  return o;
}

json::Value tally_value(const std::map<std::string, std::uint64_t>& tally) {
  json::Object o;
  for (const auto& [k, n] : tally) o.set(k, n);
  return o;
}

}  // namespace

std::string sessions_reply(const std::vector<LiveSession>& rows) {
  json::Array sessions;
  sessions.reserve(rows.size());
  for (const auto& s : rows) sessions.push_back(session_value(s));
  json::Object reply;
  reply.set("count", rows.size());
  reply.set("sessions", std::move(sessions));
  return json::to_string(json::Value(std::move(reply)));
}

std::string stats_reply(const HubState& hub, const std::vector<LiveSession>& rows) {
  std::map<std::string, std::uint64_t> country, plan, transport, version, platform;
  for (const auto& s : rows) {
    ++country[s.country.value_or("unknown")];
    ++plan[s.plan];
    ++transport[s.transport.value_or("pending")];
    ++version[s.app_version.value_or("legacy")];
    ++platform[s.platform.value_or("unknown")];
  }
  std::map<std::string, std::uint64_t> rejects;
  {
    // Copied under its own lock and written out after release. The figures from here on are read
    // later than `rows` was taken, so they may be slightly newer.
    std::lock_guard lock(hub.version_rejects.mutex);
    rejects = hub.version_rejects.map;
  }
  json::Object reply;
  reply.set("active", rows.size());
  reply.set("by_country", tally_value(country));
  reply.set("by_plan", tally_value(plan));
  reply.set("by_transport", tally_value(transport));
  reply.set("by_version", tally_value(version));
  reply.set("by_platform", tally_value(platform));
  reply.set("version_rejects", tally_value(rejects));
  reply.set("unknown_drops", hub.unknown_drops.load(std::memory_order_relaxed));
  reply.set("version_policy_active", hub.version_policy.effective_policy().has_value());
  reply.set("version_policy_overridden", hub.version_policy.has_override());
  reply.set("history_enabled", hub.history.pool != nullptr);
  reply.set("geo_enabled", hub.geoip != nullptr);
  return json::to_string(json::Value(std::move(reply)));
}

std::uint64_t scrub_live_sessions(HubState& hub, std::string_view subject) {
  std::uint64_t changed = 0;
  std::lock_guard lock(hub.live_sessions.mutex);
  for (auto& [id, s] : hub.live_sessions.map) {
    // Sessions without a subject are passed over, so a second scrub of the same subject changes
    // nothing and returns 0.
    if (!s.user_sub || *s.user_sub != subject) continue;
    // The comparison is done by now, but `subject` is still needed for later entries, so it must
    // not be a view into a session's own `user_sub`.
    s.user_sub.reset();
    s.username.reset();
    s.city.reset();
    s.rungs.reset();
    s.ip.clear();
    ++changed;
  }
  return changed;
}

LineDecider history_clear_filter(std::int64_t from, std::int64_t to, std::optional<std::string> user) {
  // Bounds and user are captured by value, since the filter runs after this function has returned.
  return [from, to, user = std::move(user)](const json::Value& line) {
    const auto* obj = line.as_object();
    if (!obj) return LineDecision::keep();
    const auto* at = obj->find("connected_at");
    std::optional<std::int64_t> time;
    if (at) {
      if (const auto* i = at->as_int()) time = *i;
      // The number may be held as signed or unsigned. An unsigned one above the signed maximum is
      // not converted, as it would turn negative; it counts as having no time.
      if (const auto* u = at->as_uint(); u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        time = static_cast<std::int64_t>(*u);
    }
    // Lines without a usable time are kept. The range is half open: for 100 to 200, a line at 199
    // goes and one at 200 stays, so adjoining ranges never overlap.
    if (!time || *time < from || *time >= to) return LineDecision::keep();
    if (user) {
      const auto* sub = obj->find("user_sub");
      const auto* text = sub ? sub->as_string() : nullptr;
      if (!text || *text != *user) return LineDecision::keep();
    }
    return LineDecision::drop();
  };
}

LineDecider forget_archive_filter(std::string subject, bool hard) {
  return [subject = std::move(subject), hard](const json::Value& line) {
    const auto* obj = line.as_object();
    if (!obj) return LineDecision::keep();
    const auto* sub = obj->find("user_sub");
    const auto* text = sub ? sub->as_string() : nullptr;
    // A missing or non-text `user_sub` never matches. That covers lines already rewritten below,
    // so repeating the soft form leaves them alone, and a later hard pass does not find them
    // either.
    if (!text || *text != subject) return LineDecision::keep();
    if (hard) return LineDecision::drop();
    // The line is read-only here, so a copy is changed; members not named below keep their values.
    json::Object scrubbed = *obj;
    for (const char* key : {"user_sub", "username", "ip", "city", "rungs"}) scrubbed.set(key, json::Value());
    return LineDecision::replace(json::to_string(json::Value(std::move(scrubbed))));
  };
}

}  // namespace quarn::hub
