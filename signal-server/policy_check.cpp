#include "signal-server/policy_check.hpp"

namespace quarn::hub {

// Placeholder until the policy reader is built: any policy text is refused.
LoadedPolicy load_version_policy(const std::optional<std::string>& text, const Console& console) {
  (void)console;
  LoadedPolicy out;
  if (text) out.refusal = "QUARN_VERSION_POLICY: this build cannot read version policies yet";
  return out;
}

std::string policy_json(const VersionPolicy&) { return "{}"; }
std::string policy_json_pretty(const VersionPolicy&) { return "{}"; }

}  // namespace quarn::hub
