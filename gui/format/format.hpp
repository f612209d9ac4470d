#pragma once
// How the window writes rates, sizes, times and durations. Two process-wide unit switches, written
// by the settings on the UI thread and read by every view, choose the units.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/display_text.hpp"

namespace quarn::gui {

// speed_units "mbs": rates in bytes per second; otherwise in bits per second.
void set_rate_in_bytes(bool on);
bool rate_in_bytes();

// storage_units "mb", "gb" and "mib": the size units every front end shares.
using StorageUnits = SizeUnits;
void set_storage_units(StorageUnits units);
StorageUnits storage_units();

// A rate in bytes per second, in the unit the switch chooses ("1.00 Gbps", "12.3 MB/s").
std::string format_rate(double bytes_per_sec);
// A byte count in the storage units ("999 B", "1.0 KB", "0.01 GB", "1.5 KiB"); a negative count
// is written whole ("-5 B").
std::string format_bytes(std::int64_t n);

// `used` as a share of `total` (not 0): "<0.1%" for a used amount under 0.1 %, whole percent from
// 10 % up, else one decimal with a trailing ".0" dropped ("0%", "2.5%", "5%", "33%").
std::string format_percent(std::uint64_t used, std::uint64_t total);

// Unix seconds as "YYYY-MM-DD HH:MM" in UTC.
std::string format_utc_datetime(std::int64_t secs);
// Unix milliseconds as "DD.MM HH:MM" in local time; empty when the calendar cannot hold it.
std::string short_local_time(std::int64_t ms);
// Unix milliseconds as "YYYY-MM-DD HH:MM:SS" in local time; empty when the calendar cannot hold it.
std::string format_local_datetime(std::int64_t ms);
// Whole seconds as "1:02:05" from an hour up, else "1:05".
std::string format_clock(std::uint64_t secs);
// The tail of a progress line for a time left: " · ETA 4:07", " · ETA 1:05:09"; empty for 0 or less.
std::string format_eta(std::int64_t ms);

// At most `max_chars` code points: a longer text keeps max_chars - 1 and ends with "…".
std::string ellipsize(std::string_view text, std::size_t max_chars);

// Days since 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace quarn::gui
