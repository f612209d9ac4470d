#pragma once
// The hourly history retention: plain deletion past a retention window, or, with an archive folder,
// rows past the archive window written to monthly archive files and then deleted by id.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "signal-server/base/hub_env.hpp"
#include "signal-server/store/store.hpp"

namespace quarn::hub {

inline constexpr std::size_t ARCHIVE_BATCH_ROWS = 5000;
inline constexpr std::chrono::seconds RETENTION_INTERVAL{3600};

// QUARN_LOG_ARCHIVE_DIR trimmed; none when unset or blank.
std::optional<std::string> history_archive_dir(const EnvLookup& env);
// QUARN_LOG_ARCHIVE_DAYS: 30 when unset or unparsable, at least 7.
std::int64_t archive_days(const EnvLookup& env);
// QUARN_DB_RETAIN_DAYS: 90 when unset, unparsable or negative; 0 keeps rows for ever.
std::int64_t retain_days(const EnvLookup& env);

// Now (whole Unix seconds, 0 before 1970) minus the days.
std::int64_t retention_cutoff(std::int64_t now, std::int64_t days);

// Archives rows connected before `cutoff` batch by batch and deletes each batch once its lines are
// on disk; the number of rows archived and deleted. Reports its own failures on the console.
boost::asio::awaitable<std::uint64_t> archive_old_sessions(std::string folder, std::int64_t cutoff,
                                                           HistoryStore store);

// One pass with the settings of the moment, as of `now`.
boost::asio::awaitable<void> retention_pass(HistoryStore store, std::int64_t now);

// Waits between passes; the default sleeps RETENTION_INTERVAL.
using RetentionSleep = std::function<boost::asio::awaitable<void>()>;

// Runs a pass at once, then one after every sleep; never returns.
boost::asio::awaitable<void> history_retention_task(HistoryStore store, RetentionSleep sleep = {});

}  // namespace quarn::hub
