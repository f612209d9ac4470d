/*
 * Builds the hub's 429 errors and replies, and a request's rate key. The public-limit forms all go
 * through too_many_requests_error, which settles the retry time.
 */
#include "signal-server/http/detail/reply.hpp"

#include "core/text.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/state/hub_state.hpp"

namespace quarn::hub {

Error public_limit_error(std::uint64_t retry_after) {
  return too_many_requests_error("too many requests from your network; try again later", retry_after, 0);
}

Error too_many_requests_error(std::string_view message, std::uint64_t wait_secs, std::uint64_t at_least) {
  auto error = with_status(ErrorKind::Other, 429, std::string(message));
  // The longer of the two waits counts, capped before the narrowing cast: 4294967296 becomes
  // 4294967295, where the cast alone would give 0.
  error.retry_after = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max(wait_secs, at_least), UINT32_MAX));
  return error;
}

StringResponse public_limit_reply(std::uint64_t retry_after) { return error_reply(public_limit_error(retry_after)); }

RateKey public_rate_key(const HttpExchange& ex, const HubState& state) {
  return public_rate_key(state.hub_config, client_ip(ex, state.hub_config));
}

}  // namespace quarn::hub
