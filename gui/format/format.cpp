/*
 * Turns raw numbers into the short texts the window shows. Two process-wide atomics hold the unit
 * switches: format_rate reads one and format_bytes the other on each call, so a change takes
 * effect the next time a text is built. The calendar code is plain integer arithmetic on
 * floor_div, which keeps times before 1970 correct; only the local-time texts go through the C
 * library and its time zone.
 */
#include "gui/format/format.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include <fmt/core.h>

#include "gui/i18n/i18n.hpp"

namespace quarn::gui {
namespace {

std::atomic<bool> g_rate_in_bytes{false};
std::atomic<StorageUnits> g_storage_units{StorageUnits::Decimal};

// printf rounds the double's exact value to nearest, so an exact tie goes to the even digit.
std::string fixed(double x, int decimals, std::string_view unit) {
  // The unit is appended after the buffer is filled, so however long the number is, the unit stays
  // whole.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f ", decimals, x);
  return std::string(buf) + std::string(unit);
}

// C++ division truncates toward zero, so a remainder with operands of opposite sign needs one step
// down: -1 / 86400 gives 0 and becomes -1. b must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Counts from 1 March of year 0, so the leap day falls at the end of a year and needs no special
// case. Eras of 400 years have 146097 days each. Day 0 becomes 719468: era 4, day 135080 of the
// era, year 369 of the era, day 306 of the year, month index 10, which is 1 January 1970.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on the era's final
  // day: 146096 gives 145999 / 365 = 399, where without it the result would be 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on last 153 days (31, 30, 31, 30, 31), which lets one linear formula
  // map days to months and back.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

std::string local_time(std::int64_t ms, const char* pattern) {
  // Rounds down, so -1 ms belongs to second -1 and not to second 0.
  const std::time_t secs = static_cast<std::time_t>(floor_div(ms, 1000));
  std::tm tm{};
  // The window writes years of at most four digits; a time past them is no time to show.
  if (!localtime_r(&secs, &tm) || tm.tm_year + 1900LL > 9999 || tm.tm_year + 1900LL < -9999) return {};
  char buf[64];
  // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so the string
  // is built from n and not from a terminator.
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

void set_rate_in_bytes(bool on) { g_rate_in_bytes.store(on); }
bool rate_in_bytes() { return g_rate_in_bytes.load(); }
void set_storage_units(StorageUnits units) { g_storage_units.store(units); }
StorageUnits storage_units() { return g_storage_units.load(); }

std::string format_rate(double x) {
  if (rate_in_bytes()) {
    if (x >= 1'000'000'000) return fixed(x / 1e9, 2, "GB/s");
    if (x >= 1'000'000) return fixed(x / 1e6, 1, "MB/s");
    return fixed(x / 1000, 0, "KB/s");
  }
  // Bytes to megabits: 125,000,000 bytes per second is exactly 1000 and gives "1.00 Gbps".
  const double m = x * 8 / 1'000'000;
  // The threshold reads the unrounded value; a NaN stays in the smallest unit.
  if (!(m >= 1000)) return fixed(m, 0, "Mbps");
  return fixed(m / 1000, 2, "Gbps");
}

std::string format_percent(std::uint64_t used, std::uint64_t total) {
  const double percent = total == 0 ? 0 : static_cast<double>(used) / static_cast<double>(total) * 100;
  if (used != 0 && percent < 0.1) return "<0.1%";
  // The test reads the unrounded share, so 9.96 goes on to the one-decimal form, becomes "10.0"
  // there and loses its ending, giving "10%".
  if (percent >= 10) return fmt::format("{:.0f}%", percent);
  std::string text = fmt::format("{:.1f}", percent);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text + "%";
}

std::string format_bytes(std::int64_t n) {
  // Must come before the cast, which would turn a negative count into a huge unsigned one.
  if (n < 0) return std::to_string(n) + " B";
  return format_size(static_cast<std::uint64_t>(n), storage_units());
}

std::string format_utc_datetime(std::int64_t secs) {
  const std::int64_t days = floor_div(secs, 86'400);
  // Lies in 0 to 86399 because days was rounded down: -60 gives day -1 and second 86340, written
  // "1969-12-31 23:59".
  const std::int64_t sod = secs - days * 86'400;
  const Civil c = civil_from_days(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld", static_cast<long long>(c.year), c.month, c.day,
                static_cast<long long>(sod / 3600), static_cast<long long>(sod % 3600 / 60));
  return buf;
}

std::string short_local_time(std::int64_t ms) { return local_time(ms, "%d.%m %H:%M"); }

std::string format_local_datetime(std::int64_t ms) { return local_time(ms, "%Y-%m-%d %H:%M:%S"); }

// Hours are not carried into days: 90,000 seconds give "25:00:00".
std::string format_clock(std::uint64_t secs) {
  const std::uint64_t h = secs / 3600, m = secs % 3600 / 60, s = secs % 60;
  char buf[64];
  if (h > 0)
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(h),
                  static_cast<unsigned long long>(m), static_cast<unsigned long long>(s));
  else
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(m), static_cast<unsigned long long>(s));
  return buf;
}

std::string format_eta(std::int64_t ms) {
  if (ms <= 0) return {};
  // Part seconds are dropped: 247,900 ms gives "4:07", and anything under a second gives "0:00".
  return " \u00B7 " + translate("common.eta") + " " + format_clock(static_cast<std::uint64_t>(ms / 1000));
}

std::string ellipsize(std::string_view text, std::size_t max_chars) {
  // Code points start at every byte that is not a continuation byte.
  std::size_t chars = 0, cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Remembers where the last code point that must make room for the ellipsis begins, so the cut
    // never splits a UTF-8 sequence. "abcde" with a limit of 3 sets cut to 2 and gives "ab…".
    if (max_chars > 0 && chars == max_chars - 1) cut = i;
    ++chars;
  }
  if (chars <= max_chars) return std::string(text);
  if (max_chars == 0) return {};
  return std::string(text.substr(0, cut)) + "\u2026";
}

// The inverse of civil_from_days, with January and February counted to the year before. 2000-03-01
// is day 0 of era 5, so 730485 - 719468 = 11017. A day past the month's end runs on: 2001-02-30
// counts as 2001-03-02.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace quarn::gui
