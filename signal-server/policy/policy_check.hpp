#pragma once
// The start-up check of QUARN_VERSION_POLICY and the policy's JSON form.

#include <optional>
#include <string>

#include "signal-server/base/console.hpp"
#include "signal-server/base/policy.hpp"

namespace quarn::hub {

struct LoadedPolicy {
  std::optional<VersionPolicy> policy;
  std::optional<std::string> refusal;  // the first reader message when the policy is refused
};

// No text: no policy. A policy that fails only on keys this build does not know is enforced in its
// known part after a WARNING line; anything else is refused.
LoadedPolicy load_version_policy(const std::optional<std::string>& text, const Console& console);

// The policy as JSON in its fixed key order, compact or indented two spaces per level.
std::string policy_json(const VersionPolicy& policy);
std::string policy_json_pretty(const VersionPolicy& policy);

}  // namespace quarn::hub
