#include "signal-server/http/detail/reply.hpp"

#include "core/text.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/state/hub_state.hpp"

namespace quarn::hub {

StringResponse public_limit_reply(std::uint64_t retry_after) {
  auto res = json_error_reply(429, "too many requests from your network; try again later");
  res.set(http::field::retry_after, std::to_string(retry_after));
  return res;
}

RateKey public_rate_key(const HttpExchange& ex, const HubState& state) {
  return public_rate_key(state.hub_config, client_ip(ex, state.hub_config));
}

}  // namespace quarn::hub
