#include "signal-server/policy/policy_store.hpp"

#include <mutex>

#include <fmt/core.h>

namespace quarn::hub {

std::optional<VersionPolicy> VersionPolicyStore::effective_policy() const {
  {
    std::shared_lock read(lock_);
    if (override_) return override_;
  }
  return startup_;
}

void VersionPolicyStore::set_policy_override(std::optional<VersionPolicy> policy) {
  std::unique_lock write(lock_);
  override_.swap(policy);
  // The old override (now in `policy`) is released after the lock.
  write.unlock();
}

bool VersionPolicyStore::has_override() const {
  std::shared_lock read(lock_);
  return override_.has_value();
}

std::optional<std::string> resolve_for_platform(const PerPlatform& value, std::string_view platform) {
  if (const auto* single = std::get_if<std::string>(&value.value)) return *single;
  const auto& map = std::get<std::map<std::string, std::string>>(value.value);
  if (auto it = map.find(std::string(platform)); it != map.end()) return it->second;
  if (auto it = map.find("*"); it != map.end()) return it->second;
  return std::nullopt;
}

std::string_view refusal_label(RefusalReason reason) {
  switch (reason) {
    case RefusalReason::Blocked: return "blocked";
    case RefusalReason::BelowFloor: return "belowFloor";
    case RefusalReason::Unversioned: return "unversioned";
  }
  return "blocked";
}

UpgradeRefusal upgrade_required_message(std::string_view update_url, RefusalReason reason,
                                        std::string_view client_version, std::string_view min_app) {
  const std::string link(update_url.empty() ? DOWNLOAD_PAGE : update_url);
  const std::string shown = client_version.empty() ? std::string("(unversioned)") : fmt::format("quarn {}", client_version);
  std::string message;
  switch (reason) {
    case RefusalReason::Blocked:
      message = fmt::format("version mismatch: {} has a known critical defect and is refused — update at {}", shown, link);
      break;
    case RefusalReason::BelowFloor:
      message = fmt::format("version mismatch: {} is below the supported minimum {} — update at {}", shown, min_app, link);
      break;
    case RefusalReason::Unversioned:
      message = fmt::format("version mismatch: {} predates the supported baseline — update at {}", shown, link);
      break;
  }
  return UpgradeRefusal{std::move(message), std::string(min_app), link, reason};
}

}  // namespace quarn::hub
