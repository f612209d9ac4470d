#pragma once
// Small routines the storage-integration, identity-tag and hosted-storage command families share:
// the branding event, bounded name options, the connection options of a transfer to a person, a
// rate suffix, the summary of the last stored speed test and the tag-name check.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/grammar/records.hpp"
#include "cli/shell/progress_line.hpp"
#include "cli/shell/reporters.hpp"
#include "core/json.hpp"

namespace quarn::cli {

// Branding settings as the hub reports them.
struct BrandSettings {
  bool allowed = false;
  std::string name;
  bool has_logo = false;
  std::optional<std::string> logo_mime;
  std::optional<std::uint64_t> logo_bytes;
  std::optional<std::int64_t> updated_at;
};

// {"event":"brand", allowed, name, hasLogo, logoMime, logoBytes, updatedAt}; absent values null.
json::Value brand_json(const BrandSettings& b);

// None for an absent or blank value; the trimmed text when it has at most `limit` characters;
// otherwise "{label} is {count} characters; the limit is {limit}".
std::expected<std::optional<std::string>, std::string> limit_text_chars(std::string_view label,
                                                                        const std::optional<std::string>& value,
                                                                        std::size_t limit);

inline constexpr std::uint64_t TAG_ROOM_WAIT_SECS = 600;
inline constexpr std::uint64_t UNLIMITED_WAIT_SECS = 31'536'000;  // what "wait without limit" becomes

// The connection settings of a transfer to or from a person, for the agent's option builder.
struct TagConnectOptions {
  std::string code;
  ConnArgs conn;              // the choices and switches unchanged; `wait` is the effective one
  std::chrono::seconds wait;  // 600 s without --wait; --wait 0 gives UNLIMITED_WAIT_SECS
};
TagConnectOptions tag_connect_options(std::string code, const TagConnArgs& args, const std::string& signal = {});

// " · {rate}/s" (format_size of the whole-byte rate), or empty when nothing moved or at most
// 0.05 s passed since `started` (an app-clock instant).
std::string rate_suffix(std::uint64_t bytes, std::chrono::steady_clock::time_point started);

// The hosted-storage client's stored speed-test record, the fields summarised here.
struct SpeedtestRecord {
  std::uint64_t at = 0;  // Unix seconds; 0 when not recorded
  std::optional<std::string> protocol;
  double single_up_bps = 0;
  double parallel_up_bps = 0;
  std::uint32_t parallel = 0;
  std::optional<double> quic_up_bps;
};

// "measured {when} over {protocol}: 1× {rate}/s, {n}× {rate}/s, QUIC {rate}/s|not measured".
std::string speedtest_record_summary(const SpeedtestRecord& r);

// The normalised tag name, or the refusal naming the typed name (terminal-safe) and the reason.
std::expected<std::string, std::string> parse_tag_name_arg(std::string_view typed);

}  // namespace quarn::cli
