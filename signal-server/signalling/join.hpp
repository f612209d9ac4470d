#pragma once
// The pieces of a room join that stand on their own: the hub's reading of the `join` payload, the
// judgement of the client's declared version against the policy in force, and the `limits` record
// a seated client receives under a policy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "signal-server/base/policy.hpp"
#include "signal-server/policy/policy_store.hpp"
#include "signal/limits.hpp"

namespace quarn::hub {

// Largest single file of the free plan.
inline constexpr std::uint64_t FREE_PLAN_MAX_BYTES = 524288000;

// Longest room code a join may name, in bytes.
inline constexpr std::size_t MAX_CODE_BYTES = 128;

// What the hub keeps of a `join` payload; its own code and role are read only to check the form.
struct JoinRequest {
  bool allow_fanout = false;
  std::string app_version;
  std::string platform;
  std::uint32_t sig_rev = 0;
  std::uint32_t wire_rev = 0;
  friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};

// Object or array form (code, role, allowFanout, appVersion, platform, sigRev, wireRev), code and
// role required, exact types; an absent or unreadable payload gives every default.
JoinRequest read_join_payload(const std::optional<json::Value>& payload);

enum class VersionVerdict : std::uint8_t { Accept, Advise, Refuse };

struct VersionJudgement {
  VersionVerdict verdict = VersionVerdict::Accept;
  RefusalReason reason = RefusalReason::Blocked;  // only for Refuse
};

// The join-time check: a version listed as blocked (byte for byte), then an unreadable version
// (refused only under rejectUnversioned), then the platform's minimum, enforced once its grace
// date lies strictly before `now`.
VersionJudgement judge_client_version(const VersionPolicy& policy, std::string_view app_version,
                                      std::string_view platform, std::int64_t now);

// The policy's values for the platform as a seated client receives them. `plan` is the signed-in
// account's plan word, empty when anonymous; `max_bytes` its largest file.
Limits policy_limits(const VersionPolicy& policy, std::string_view platform, std::string plan, std::uint64_t max_bytes,
                     bool tag_service);

}  // namespace quarn::hub
