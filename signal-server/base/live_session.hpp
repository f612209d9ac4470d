#pragma once
// One entry of the live-session table: what the hub knows of an open signalling session. The
// signalling loop fills it in as the session goes on; the admin routes list it and its final
// content becomes the session's history row.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "signal/stats.hpp"

namespace quarn::hub {

struct LiveSession {
  std::uint64_t id = 0;
  std::int64_t connected_at = 0;  // Unix seconds
  std::int64_t last_seen = 0;
  std::uint64_t bytes = 0;    // reported by the client in `stats`
  std::uint64_t relayed = 0;  // carried by the hub's own /ws relay, counted as it passes
  std::string ip;
  std::string plan;
  std::optional<std::string> country;
  std::optional<std::string> city;
  std::optional<std::string> user_sub;
  std::optional<std::string> username;
  std::optional<std::string> role;       // "sender" or "receiver"
  std::optional<std::string> code;       // the room code joined
  std::optional<std::string> transport;  // at most 32 bytes
  std::optional<std::vector<RungOutcome>> rungs;
  std::optional<std::string> app_version;  // at most 32 bytes
  std::optional<std::string> platform;     // at most 32 bytes
  std::optional<std::uint32_t> sig_rev;
  std::optional<std::uint32_t> wire_rev;
  std::optional<std::string> rejected;
  friend bool operator==(const LiveSession&, const LiveSession&) = default;
};

// The session's bytes as the live admin views show them: what the client reported, or what the hub
// relayed for it when that is more (a relayed client may report nothing until it ends). The history
// row keeps the client's own figure.
inline std::uint64_t session_bytes(const LiveSession& s) { return s.bytes > s.relayed ? s.bytes : s.relayed; }

}  // namespace quarn::hub
