#pragma once
// Per-connection services of the signalling service: the connection guard that bounds how many
// /ws connections the hub holds (in total and per client address), the operations on live-session
// entries, the address form the signalling log writes, and the hub's reading of a `stats` payload.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "signal-server/base/ip_addr.hpp"
#include "signal-server/base/live_session.hpp"
#include "signal/stats.hpp"

namespace quarn::hub {

struct HubState;

// Longest text kept in a live entry's transport, app_version and platform.
inline constexpr std::size_t LIVE_TEXT_MAX = 32;

// One admitted connection's place in the counts; destroying it gives the place back.
class ConnGuard {
 public:
  ConnGuard(ConnGuard&& o) noexcept : hub_(std::move(o.hub_)), ip_(o.ip_) {}
  ConnGuard& operator=(ConnGuard&&) = delete;
  ConnGuard(const ConnGuard&) = delete;
  ~ConnGuard() { drop_connection_slot(); }

  const IpAddr& ip() const { return ip_; }
  // Lowers the total and the address's count (removing the address at zero). Runs once; later
  // calls and the destructor do nothing.
  void drop_connection_slot();

 private:
  friend std::optional<ConnGuard> admit_connection(const std::shared_ptr<HubState>& hub, const IpAddr& ip);
  ConnGuard(std::shared_ptr<HubState> hub, IpAddr ip) : hub_(std::move(hub)), ip_(ip) {}
  std::shared_ptr<HubState> hub_;
  IpAddr ip_;
};

// Admission against `max_conns` and `max_conns_per_ip` (0: no cap; with a per-address cap of 0 the
// per-address map is never touched). None when a cap refuses; the counts are then as before.
std::optional<ConnGuard> admit_connection(const std::shared_ptr<HubState>& hub, const IpAddr& ip);

// "a.b.c.0/24" for IPv4, the first three groups and "::/48" for IPv6 ("2001:db8:85a3::/48").
std::string log_ip_prefix(const IpAddr& ip);
// The same for an address text; the empty string when the text is not an address.
std::string log_ip_prefix(std::string_view ip_text);

// --- The live-session table. Each call takes the table's lock for one look-up or update.

// Enters the entry under its id, replacing one that has that id.
void insert_live_session(HubState& hub, LiveSession entry);
// Removes the entry and hands it over; none when there is none.
std::optional<LiveSession> take_live_session(HubState& hub, std::uint64_t id);
// A copy of the entry; none when there is none.
std::optional<LiveSession> find_live_session(const HubState& hub, std::uint64_t id);
// The version policy refused the client: `rejected` = the reason (whole), `last_seen` = now.
void set_session_rejected(HubState& hub, std::uint64_t id, std::string_view reason, std::int64_t now);
// The first route intent sticks: `transport` = the intent cut to 32 bytes only when still absent;
// `last_seen` = now in either case.
void set_session_intent(HubState& hub, std::uint64_t id, std::string_view intent, std::int64_t now);
// Adds bytes the hub relayed for the session (saturating); `last_seen` is left alone.
void add_relayed_bytes(HubState& hub, std::uint64_t id, std::uint64_t bytes);
// A route outcome (a `stats` report, or the relay's own "ws-relay"): a non-empty transport replaces
// the stored one (cut to 32 bytes); the bytes are added, saturating; the first non-empty list of
// route attempts is kept, bounded by `clamp_rungs`, and later lists are ignored; `last_seen` = now.
void record_session_stats(HubState& hub, std::uint64_t id, std::string_view transport, std::uint64_t bytes,
                          std::vector<RungOutcome> rungs, std::int64_t now);
// The client's declaration at join: app version and platform (cut to 32 bytes) only when not
// empty, the revisions only when not 0; `last_seen` = now in any case.
void set_session_client(HubState& hub, std::uint64_t id, std::string_view app_version, std::string_view platform,
                        std::uint32_t sig_rev, std::uint32_t wire_rev, std::int64_t now);
// The room seat taken: `code` (whole), `role` and `last_seen`.
void set_session_seat(HubState& hub, std::uint64_t id, std::string_view code, std::string_view role,
                      std::int64_t now);

// The longest prefix of at most 32 bytes that ends on a character boundary, as a live entry stores
// a route label.
std::string truncate_label(std::string_view text);

// Whether a finished session leaves a history row: it took a role, moved bytes, reported a route
// or was refused.
bool history_row_due(const LiveSession& entry);

// The hub's reading of a `stats` payload: every member optional, unknown keys ignored, the array
// forms accepted; a member of the wrong type (a null transport, a negative or fractional count)
// fails.
json::JsonResult<Stats> decode_stats_payload(const json::Value& payload);

}  // namespace quarn::hub
