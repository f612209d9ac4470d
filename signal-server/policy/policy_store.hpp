#pragma once
// The version policy in force (the start-up policy or the administrator's override), the lookup of
// a per-platform value and the refusal a turned-away client receives.

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "signal-server/base/policy.hpp"

namespace quarn::hub {

// The product's download page: the update link when a policy names none.
inline constexpr std::string_view DOWNLOAD_PAGE = QUARN_DOWNLOAD_URL;

class VersionPolicyStore {
 public:
  explicit VersionPolicyStore(std::optional<VersionPolicy> startup_policy) : startup_(std::move(startup_policy)) {}
  VersionPolicyStore(const VersionPolicyStore&) = delete;
  VersionPolicyStore& operator=(const VersionPolicyStore&) = delete;

  // A copy of the override while one is set, else of the start-up policy; none without either.
  std::optional<VersionPolicy> effective_policy() const;
  // A policy replaces any override; none removes it and the start-up policy is in force again.
  void set_policy_override(std::optional<VersionPolicy> policy);
  // Whether an override is set.
  bool has_override() const;

  const std::optional<VersionPolicy>& startup_policy() const { return startup_; }

 private:
  const std::optional<VersionPolicy> startup_;  // never changes, so read without the lock
  mutable std::shared_mutex lock_;
  std::optional<VersionPolicy> override_;
};

// A single text holds for every platform; a map gives the platform's own key (compared byte for
// byte), else "*", else none.
std::optional<std::string> resolve_for_platform(const PerPlatform& value, std::string_view platform);

// The values double as the labels of the refusal counters and log records.
enum class RefusalReason { Blocked = 0, BelowFloor = 1, Unversioned = 2 };
// "blocked", "belowFloor", "unversioned".
std::string_view refusal_label(RefusalReason reason);

struct UpgradeRefusal {
  std::string message;
  std::string min_app;     // empty unless BelowFloor
  std::string update_url;  // the link used, never empty
  RefusalReason reason = RefusalReason::Blocked;
  friend bool operator==(const UpgradeRefusal&, const UpgradeRefusal&) = default;
};

// `client_version` exactly as the client sent it; an empty one shows as "(unversioned)".
UpgradeRefusal upgrade_required_message(std::string_view update_url, RefusalReason reason,
                                        std::string_view client_version, std::string_view min_app);

}  // namespace quarn::hub
