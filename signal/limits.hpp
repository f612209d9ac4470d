#pragma once
// What the hub says an account and a client version may do (`Limits`), the process-wide copies of
// what the hub last sent, the capability words offers announce, and the hub's version refusal frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "signal/offer.hpp"
#include "signal/payload_records.hpp"

namespace quarn {

struct Limits {
  std::string plan;  // required: "free", "basic", "premium" or "max"
  std::uint64_t max_bytes = 0;  // largest single file; 0 = no limit
  std::string min_app;
  std::string latest_app;
  std::string hard_after;
  std::string update_url;
  std::string notice;
  std::vector<std::string> disabled_caps;
  std::vector<std::string> server_caps;
  friend bool operator==(const Limits&, const Limits&) = default;
};

json::JsonResult<Limits> read_limits(const json::Value& payload);
// None for an absent payload or one that does not read.
std::optional<Limits> limits_from_value(const std::optional<json::Value>& payload);
// plan and maxBytes always, the rest when not empty (the hub's form).
json::Value to_value(const Limits& limits);

// Capability words of client offers, in announcement order.
inline constexpr std::string_view CAP_REDIAL = "redial";
inline constexpr std::string_view CAP_FEC = "fec";
inline constexpr std::string_view CAP_CV = "cv";
inline constexpr std::string_view CAP_CVLAYER = "cvlayer";
inline constexpr std::string_view CAP_ST_INVITE = "st-invite";

// --- Process-wide hub state: each value behind its own read-write lock, replaced whole; readers get
// copies. When several connections are open the last writer wins.

struct HubPlan {
  std::string plan;
  std::uint64_t max_bytes = 0;
  friend bool operator==(const HubPlan&, const HubPlan&) = default;
};

// Replaces the hub plan; an empty plan changes nothing.
void set_hub_limits(std::string plan, std::uint64_t max_bytes);
// The plan of the last limits that named one; none before that and after sign-out.
std::optional<HubPlan> hub_limits();
// Sign-out: forget the hub plan.
void clear_hub_plan();

void store_last_limits(Limits limits);
std::optional<Limits> last_limits();
// disabledCaps of the last limits; empty without one.
std::vector<std::string> disabled_caps();

void store_upgrade_notice(SignalError notice);
std::optional<SignalError> upgrade_notice();

// Start of every join and sign-out: forget the last limits and the upgrade notice (not the plan).
void reset_signal_cache();

// The copy of `offer` to send: one without a wire revision gets this build's revisions and the
// capability words not disabled by the hub; any other offer is returned unchanged.
Offer offer_features(const Offer& offer);

// What the hub announces in serverCaps: "tag", "chat" with the identity-tag service, else nothing.
std::vector<std::string> server_caps(bool tag_service_configured);

// The hub's version refusal: an "error" envelope for `room_code` with no role and the payload
// {code:"upgradeRequired", message, minApp?, updateUrl?}.
std::string encode_error_envelope(std::string_view room_code, std::string_view message, std::string_view min_app,
                                  std::string_view update_url);
// The same frame built by hand with only the message, for when the writer cannot be used.
std::string error_envelope_by_hand(std::string_view room_code, std::string_view message);

}  // namespace quarn
