#pragma once
// The client version policy record and its readers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace quarn::hub {

// One text for every platform, or a map from platform key ("windows", ..., "*") to text.
struct PerPlatform {
  std::variant<std::string, std::map<std::string, std::string>> value;
  friend bool operator==(const PerPlatform&, const PerPlatform&) = default;
};

struct VersionPolicy {
  std::optional<PerPlatform> min_app;
  std::optional<PerPlatform> grace_until;
  std::vector<std::string> blocked_apps;
  bool reject_unversioned = false;
  std::string latest_app;
  std::string update_url;
  std::string notice;
  std::vector<std::string> disabled_caps;
  friend bool operator==(const VersionPolicy&, const VersionPolicy&) = default;
};

struct AppVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const AppVersion&, const AppVersion&) = default;
};

// The eight member names in record order.
inline constexpr std::string_view POLICY_KEYS[] = {"minApp",    "graceUntil", "blockedApps", "rejectUnversioned",
                                                   "latestApp", "updateUrl",  "notice",      "disabledCaps"};

// Reads and checks a policy document: one JSON object of the eight members, each name at most once.
// Every error begins "QUARN_VERSION_POLICY: ".
Result<VersionPolicy> parse_version_policy(std::string_view text);

// "1.2.3", "1.2" (patch 0), "1.2.3-beta+7" (suffix ignored), "1.2.3.4" (extra pieces ignored).
std::optional<AppVersion> parse_app_version(std::string_view text);

// An RFC 3339 date, or date and time with seconds and a zone, as Unix seconds.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace quarn::hub
