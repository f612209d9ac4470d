#include "agent/session/reconnect.hpp"

#include <algorithm>
#include <limits>
#include <random>

#include "core/error_class.hpp"

namespace quarn {

namespace {

std::uint64_t whole_millis(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

std::uint64_t thread_random() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

}  // namespace

bool worth_retrying(const Error& error, bool hub_reached_before) {
  switch (error.kind) {
    case ErrorKind::Invalid:
    case ErrorKind::Auth:
    case ErrorKind::Locked:
    case ErrorKind::Conflict:
      return false;
    case ErrorKind::Unreachable:
      return hub_reached_before;
    default:
      return is_connection_failure(error);
  }
}

bool reached_the_hub(const Error& error) {
  return error.kind != ErrorKind::Unreachable && error.kind != ErrorKind::Invalid;
}

ReconnectPolicy standard_reconnect_policy() { return ReconnectPolicy{}; }

ReconnectPolicy persistent_reconnect_policy() {
  return ReconnectPolicy{std::chrono::seconds(1), std::chrono::seconds(20), std::chrono::seconds(900), 200};
}

ReconnectPolicy effective_reconnect_policy(const ReconnectPolicy& policy, bool persistent,
                                           std::optional<std::chrono::nanoseconds>& overall_limit) {
  if (!persistent) return policy;
  ReconnectPolicy out = policy == standard_reconnect_policy() ? persistent_reconnect_policy() : policy;
  if (out.total_budget.count() != 0 && (!overall_limit || *overall_limit < out.total_budget))
    overall_limit = out.total_budget;
  return out;
}

std::chrono::milliseconds backoff_delay(const ReconnectPolicy& policy, std::uint32_t attempt,
                                        const RandomU64& random) {
  const unsigned exponent = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 20);
  const std::uint64_t base = whole_millis(policy.base_delay);
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t scaled = base > (MAX >> exponent) ? MAX : base << exponent;
  const std::uint64_t bound = std::min(scaled, whole_millis(policy.max_delay));
  if (bound == 0) return std::chrono::milliseconds(0);
  const std::uint64_t half = bound / 2;
  const std::uint64_t draw = random ? random() : thread_random();
  const std::uint64_t wait = half + draw % (half + 1);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(wait));
}

}  // namespace quarn
