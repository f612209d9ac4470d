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

}  // namespace quarn::hub
