#pragma once
// How long a session runner waits before reconnecting: the policy record with its persistent
// variant, and the jittered exponential wait before one attempt.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/error.hpp"

namespace quarn {

struct ReconnectPolicy {
  std::chrono::nanoseconds base_delay{std::chrono::seconds(1)};
  std::chrono::nanoseconds max_delay{std::chrono::seconds(20)};
  std::chrono::nanoseconds total_budget{0};  // zero: no budget of its own
  std::uint32_t max_attempts = 12;
  friend bool operator==(const ReconnectPolicy&, const ReconnectPolicy&) = default;
};

ReconnectPolicy standard_reconnect_policy();
ReconnectPolicy persistent_reconnect_policy();

// With persistence off the policy is kept. With it on, the exact standard policy becomes the
// persistent one, and a non-zero budget lengthens a missing or shorter overall limit.
ReconnectPolicy effective_reconnect_policy(const ReconnectPolicy& policy, bool persistent,
                                           std::optional<std::chrono::nanoseconds>& overall_limit);

// Whether a failed connection or transfer attempt is worth another one. Decided on the error's kind
// first: malformed input (a bad hub URL, a code the hub refuses), refused credentials, a room seat
// held by someone else, and a hub that refuses connections before it was ever reached in this run
// do not get better by waiting. A hub that was reached and then refuses is down for a moment and is
// retried. Other kinds go by their wire class (the peer's own kind when it reported one): a broken
// path is retried.
bool worth_retrying(const Error& error, bool hub_reached_before);

// Whether an attempt that ended with `error` got as far as the hub (a later refusal then means the
// hub went away, not that it was never there).
bool reached_the_hub(const Error& error);

// Source of uniformly random 64-bit numbers; the default is the thread's generator.
using RandomU64 = std::function<std::uint64_t()>;

// The wait before attempt `attempt` (counted from 1; 0 counts as 1): between half the bound and the
// bound, where the bound is base_delay doubled per earlier attempt (at most 20 times), capped by
// max_delay, in whole milliseconds.
std::chrono::milliseconds backoff_delay(const ReconnectPolicy& policy, std::uint32_t attempt,
                                        const RandomU64& random = {});

}  // namespace quarn
