#pragma once
// The one bookkeeping of what an account keeps stored (`cloud_usage`) and moves each month
// (`cloud_traffic`), checked against its plan's allowance. Every booking is one statement or one
// transaction, so a counter never shows half an operation; every lowering stops at 0. Transactions
// lock the account's usage row before its traffic row, so one account's bookings queue and never
// deadlock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/cloud/cloud_error.hpp"

namespace quarn::hub {

inline constexpr std::uint64_t MAX_BOOKED_BYTES = 9223372036854775807ULL;

// The value as a BIGINT, 2^63-1 for anything above.
std::int64_t saturate_i64(std::uint64_t value);

// "YYYY-MM" of the UTC month holding `now`; a clock before 1970 counts as 1970-01. A request takes it
// once, so an upload crossing midnight books and refunds in the month it began.
std::string traffic_month(std::chrono::system_clock::time_point now);
std::string traffic_month();

// A booking whose record is still to be written beside its upload: kept in the database, in the
// booking's own transaction, until the record is (hand_over_booking), so that a hub that dies in
// between leaves it for a later run to give back (reclaim_unrecorded_bookings, cloud_upload.hpp).
struct PendingBooking {
  std::string id;   // the upload id the record is written under
  std::string run;  // the run_id of the registry that books it
};

// Books `size` bytes and one object against storage and the month's ingress, or refuses with the
// totals before the request: storage first (QuotaExceeded), then ingress (TrafficExceeded). A
// refusal leaves nothing behind, not even a new account's rows. Writes the caller's plan through.
// With `pending`, its row is written in the same transaction.
boost::asio::awaitable<CloudResult<void>> reserve_upload_quota(const CloudConfig& config, std::string sub, Plan plan,
                                                               CloudLimits limits, std::string month,
                                                               std::uint64_t size,
                                                               std::optional<PendingBooking> pending = std::nullopt);

// The booking's record is written, and the record answers for it from now on: its row goes.
// Conflict when there was no row (a later look gave the booking back, or the record took it over
// before); Io when the database did not answer, the row then staying.
boost::asio::awaitable<Result<void>> hand_over_booking(const CloudConfig& config, std::string id);

// Gives a booking whose record was never written back, and its row goes, in one transaction;
// nothing when there is no row (it was given back or handed over already). Best effort: a failure
// leaves the row for reclaim_unrecorded_bookings.
boost::asio::awaitable<void> refund_pending_booking(const CloudConfig& config, std::string id);

// Gives a booking back: all of its storage, and the ingress of the bytes that never arrived
// (`reserved` - `kept`; a negative difference raises ingress). Best effort: a failure refunds
// nothing and is not reported.
boost::asio::awaitable<void> refund_upload_usage(const CloudConfig& config, std::string sub, std::string month,
                                                 std::uint64_t reserved, std::uint64_t kept);

// Whether `size` more bytes fit the owner's monthly egress. A known plan is written through (a
// failure there is ignored); without one the stored plan word decides, free when there is no row.
// Takes no lock: downloads that start together may overshoot by what passed together.
boost::asio::awaitable<CloudResult<void>> check_egress_allowance(const CloudConfig& config, std::string sub,
                                                                 std::optional<Plan> plan, std::string month,
                                                                 std::uint64_t size);

// Adds sent bytes to the month's egress, creating the row; 0 touches nothing. Best effort.
boost::asio::awaitable<void> add_cloud_egress(const CloudConfig& config, std::string sub, std::string month,
                                              std::uint64_t bytes);

// The same as a task nobody awaits (spawned when a download's body is dropped); it owns its values.
boost::asio::awaitable<void> add_cloud_egress_detached(std::shared_ptr<const CloudConfig> config, std::string sub,
                                                       std::string month, std::uint64_t bytes);

// Takes stored bytes and objects off an account after its objects are gone, never below 0. Best
// effort; an account without a usage row stays without one.
boost::asio::awaitable<void> release_object_usage(const CloudConfig& config, std::string sub, std::uint64_t bytes,
                                                  std::uint64_t objects);

}  // namespace quarn::hub
