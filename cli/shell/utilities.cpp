/*
 * Stateless helpers that turn settings, measurements and typed options into JSON, text or checked
 * values. Rates go through saturating_u64 before format_size, and the two texts that depend on
 * time read the clock at the call. Refused input comes back as a message on the error side of the
 * result.
 */
#include "cli/shell/utilities.hpp"

#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/display_text.hpp"
#include "core/text.hpp"

namespace quarn::cli {

namespace {

template <class T>
json::Value or_null(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

std::string rate_text(double bps) { return format_size(saturating_u64(bps)) + "/s"; }

}  // namespace

json::Value brand_json(const BrandSettings& b) {
  json::Object o;
  o.set("event", "brand");
  o.set("allowed", b.allowed);
  o.set("name", b.name);
  o.set("hasLogo", b.has_logo);
  o.set("logoMime", or_null(b.logo_mime));
  o.set("logoBytes", or_null(b.logo_bytes));
  o.set("updatedAt", or_null(b.updated_at));
  return o;
}

std::expected<std::optional<std::string>, std::string> limit_text_chars(std::string_view label,
                                                                        const std::optional<std::string>& value,
                                                                        std::size_t limit) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  std::size_t count = 0;
  // Counts code points, not bytes, so "né" is 2 although it takes 3 bytes. Where next_code_point
  // gives a negative result, one byte is stepped over and counted as one character.
  for (std::size_t i = 0; i < trimmed.size(); ++count)
    if (next_code_point(trimmed, i) < 0) ++i;
  if (count > limit) return std::unexpected(fmt::format("{} is {} characters; the limit is {}", label, count, limit));
  return std::string(trimmed);
}

TagConnectOptions tag_connect_options(std::string code, const TagConnArgs& args, const std::string& signal) {
  TagConnectOptions out{std::move(code), tag_conn_args_into_conn_args(args, signal), std::chrono::seconds(0)};
  std::uint64_t secs = args.wait.value_or(TAG_ROOM_WAIT_SECS);
  if (secs == 0) secs = UNLIMITED_WAIT_SECS;
  out.conn.wait = secs;
  // conn.wait keeps the full number; the duration stops at 2^40 s so that a huge --wait cannot
  // turn negative in the cast.
  out.wait = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(secs, 1ull << 40)));
  return out;
}

std::string rate_suffix(std::uint64_t bytes, std::chrono::steady_clock::time_point started) {
  const double elapsed = std::chrono::duration<double>(app_clock().mono_now() - started).count();
  // Also keeps the division off a zero or negative span. 1000 bytes in 0.5 s come out as a rate of
  // 2000.
  if (bytes == 0 || elapsed <= 0.05) return {};
  return fmt::format(" · {}/s", format_size(saturating_u64(static_cast<double>(bytes) / elapsed)));
}

std::string speedtest_record_summary(const SpeedtestRecord& r) {
  std::string when;
  // A value of 2^63 or more would turn negative in the signed cast below, so it is treated like a
  // missing time.
  if (r.at == 0 || r.at >= (std::uint64_t{1} << 63)) {
    when = "earlier";
  } else {
    const std::int64_t diff = static_cast<std::int64_t>(unix_now_seconds()) - static_cast<std::int64_t>(r.at);
    // A record stamped ahead of the clock has a negative age and lands here too. The later
    // branches cut to whole units: 7200 s gives "2 h ago", 172799 s "1 day(s) ago".
    if (diff < 3600) {
      when = "just now";
    } else if (diff < 86400) {
      when = fmt::format("{} h ago", diff / 3600);
    } else {
      when = fmt::format("{} day(s) ago", diff / 86400);
    }
  }
  const std::string quic = r.quic_up_bps ? rate_text(*r.quic_up_bps) : std::string("not measured");
  // A parallel count of 0 is shown as 1×.
  return fmt::format("measured {} over {}: 1× {}, {}× {}, QUIC {}", when, r.protocol.value_or("HTTPS"),
                     rate_text(r.single_up_bps), r.parallel == 0 ? 1u : r.parallel, rate_text(r.parallel_up_bps), quic);
}

std::expected<std::string, std::string> parse_tag_name_arg(std::string_view typed) {
  auto name = normalize_tag(typed);
  if (name) return *name;
  return std::unexpected(fmt::format("'{}' is not a valid @tag ({}) — 3-32 characters, a-z 0-9 _, starting with a letter",
                                     escape_unsafe_chars(typed), name.error()));
}

}  // namespace quarn::cli
