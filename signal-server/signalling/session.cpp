/*
 * Admits connections against the total and per-address limits and keeps the table of live
 * sessions. An admitted connection is represented by a guard, whose destruction lowers the same
 * counts that admission raised. A live entry is inserted, changed in place by the setters through
 * one locked helper, and finally taken out by its id. The total is an atomic, while the address
 * map and the session table each have a lock of their own, and no function here holds both.
 */
#include "signal-server/signalling/session.hpp"

#include <cstdint>

#include <fmt/core.h>

#include "signal-server/state/hub_state.hpp"

namespace quarn::hub {

std::optional<ConnGuard> admit_connection(const std::shared_ptr<HubState>& hub, const IpAddr& ip) {
  const auto& cfg = hub->hub_config;
  // Counting first and undoing on refusal keeps the total at or below the cap at every moment.
  const auto before = hub->conn_count.fetch_add(1, std::memory_order_acq_rel);
  if (cfg.max_conns != 0 && before + 1 > cfg.max_conns) {
    hub->conn_count.fetch_sub(1, std::memory_order_acq_rel);
    return std::nullopt;
  }
  if (cfg.max_conns_per_ip != 0) {
    bool admitted = false;
    {
      std::lock_guard lock(hub->conns_per_addr.mutex);
      // An address seen for the first time starts at 0, which is below any cap of 1 or more.
      auto& count = hub->conns_per_addr.map[ip];
      if (count < cfg.max_conns_per_ip) {
        ++count;
        admitted = true;
      } else if (count == 0) {
        hub->conns_per_addr.map.erase(ip);
      }
    }
    // Only the total is undone, because a refused address was never counted up.
    if (!admitted) {
      hub->conn_count.fetch_sub(1, std::memory_order_acq_rel);
      return std::nullopt;
    }
  }
  return ConnGuard(hub, ip);
}

// An empty hub_ marks a guard that was moved from or has already given its place back, so the
// counts are lowered once per admission.
void ConnGuard::drop_connection_slot() {
  if (!hub_) return;
  // The local reference keeps the hub alive to the end of the function even if it is the last one.
  // The lock is declared after it and so is released before the hub can go.
  auto hub = std::move(hub_);
  hub_.reset();
  hub->conn_count.fetch_sub(1, std::memory_order_acq_rel);
  std::lock_guard lock(hub->conns_per_addr.mutex);
  auto it = hub->conns_per_addr.map.find(ip_);
  // A normal case when the per-address cap is 0, as admission then enters no address in the map.
  if (it == hub->conns_per_addr.map.end()) return;
  if (it->second <= 1)
    hub->conns_per_addr.map.erase(it);
  else
    --it->second;
}

std::string log_ip_prefix(const IpAddr& ip) {
  const auto* b = ip.bytes();
  if (ip.is_v4()) return fmt::format("{}.{}.{}.0/24", b[0], b[1], b[2]);
  // Joins two bytes with the high one first: 0x20 and 0x01 give 2001. Leading zeros are not
  // printed, so 0x0db8 becomes db8.
  auto group = [b](int i) { return (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1]; };
  return fmt::format("{:x}:{:x}:{:x}::/48", group(0), group(1), group(2));
}

std::string log_ip_prefix(std::string_view ip_text) {
  const auto ip = IpAddr::parse(ip_text);
  return ip ? log_ip_prefix(*ip) : std::string();
}

void insert_live_session(HubState& hub, LiveSession entry) {
  const auto id = entry.id;
  std::lock_guard lock(hub.live_sessions.mutex);
  // A replaced entry ends up in `entry` and is freed by the caller, after the lock is released.
  std::swap(hub.live_sessions.map[id], entry);
}

std::optional<LiveSession> take_live_session(HubState& hub, std::uint64_t id) {
  std::lock_guard lock(hub.live_sessions.mutex);
  auto node = hub.live_sessions.map.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::optional<LiveSession> find_live_session(const HubState& hub, std::uint64_t id) {
  std::lock_guard lock(hub.live_sessions.mutex);
  auto it = hub.live_sessions.map.find(id);
  if (it == hub.live_sessions.map.end()) return std::nullopt;
  // The copy is made while the lock is held; changing it has no effect on the table.
  return it->second;
}

namespace {

// An unknown id is ignored, so a report that arrives after take_live_session does not bring the
// session back. The change runs under the table's lock and must not call any of the table
// functions itself.
template <class F>
void update_live(HubState& hub, std::uint64_t id, F&& change) {
  std::lock_guard lock(hub.live_sessions.mutex);
  auto it = hub.live_sessions.map.find(id);
  if (it != hub.live_sessions.map.end()) change(it->second);
}

}  // namespace

void set_session_rejected(HubState& hub, std::uint64_t id, std::string_view reason, std::int64_t now) {
  update_live(hub, id, [&](LiveSession& s) {
    s.rejected = std::string(reason);
    s.last_seen = now;
  });
}

void set_session_intent(HubState& hub, std::uint64_t id, std::string_view intent, std::int64_t now) {
  update_live(hub, id, [&](LiveSession& s) {
    // Once a transport is stored, whether from an intent or a stats report, later intents leave it
    // alone; record_session_stats may still replace it.
    if (!s.transport) s.transport = truncate_label(intent);
    s.last_seen = now;
  });
}

void record_session_stats(HubState& hub, std::uint64_t id, std::string_view transport, std::uint64_t bytes,
                          std::vector<RungOutcome> rungs, std::int64_t now) {
  update_live(hub, id, [&](LiveSession& s) {
    if (!transport.empty()) s.transport = truncate_label(transport);
    // The test subtracts so that it cannot overflow itself. With 5 left below the maximum, adding
    // 5 gives exactly the maximum, and adding 10 stops there as well.
    s.bytes = s.bytes > UINT64_MAX - bytes ? UINT64_MAX : s.bytes + bytes;
    if (!rungs.empty() && !s.rungs) s.rungs = clamp_rungs(std::move(rungs));
    s.last_seen = now;
  });
}

void add_relayed_bytes(HubState& hub, std::uint64_t id, std::uint64_t bytes) {
  update_live(hub, id, [&](LiveSession& s) { s.relayed = s.relayed > UINT64_MAX - bytes ? UINT64_MAX : s.relayed + bytes; });
}

void set_session_client(HubState& hub, std::uint64_t id, std::string_view app_version, std::string_view platform,
                        std::uint32_t sig_rev, std::uint32_t wire_rev, std::int64_t now) {
  update_live(hub, id, [&](LiveSession& s) {
    if (!app_version.empty()) s.app_version = truncate_label(app_version);
    if (!platform.empty()) s.platform = truncate_label(platform);
    if (sig_rev != 0) s.sig_rev = sig_rev;
    if (wire_rev != 0) s.wire_rev = wire_rev;
    s.last_seen = now;
  });
}

void set_session_seat(HubState& hub, std::uint64_t id, std::string_view code, std::string_view role,
                      std::int64_t now) {
  update_live(hub, id, [&](LiveSession& s) {
    s.code = std::string(code);
    s.role = std::string(role);
    s.last_seen = now;
  });
}

// The limit is in bytes, not characters: 31 ASCII letters followed by a two-byte character make 33
// bytes and are cut to the 31 letters.
std::string truncate_label(std::string_view text) { return std::string(cut_at_char_boundary(text, LIVE_TEXT_MAX)); }

// Client versions, a last_seen time or relayed bytes alone do not make a row.
bool history_row_due(const LiveSession& entry) {
  return entry.role.has_value() || entry.bytes != 0 || entry.transport.has_value() || entry.rejected.has_value();
}

json::JsonResult<Stats> decode_stats_payload(const json::Value& payload) { return read_stats(payload); }

}  // namespace quarn::hub
