/*
 * Resolves a request's bearer token to its user, or to an error response that the route can send
 * as it is.
 */
#include "signal-server/detail/cloud_gate.hpp"

#include "signal-server/detail/reply.hpp"
#include "signal-server/hub_state.hpp"

namespace quarn::hub {

boost::asio::awaitable<std::expected<BearerUser, StringResponse>> cloud_bearer_user(const HubState& state,
                                                                                   const HttpExchange& ex) {
  // Stays empty when the header is missing, which leaves that case to bearer_user as well.
  std::optional<std::string> authorization;
  // The first Authorization line only: joining repeated lines would splice two tokens together.
  if (auto it = ex.request().find(http::field::authorization); it != ex.request().end())
    authorization = std::string(it->value());
  auto user = co_await bearer_user(state.auth_state, std::move(authorization));
  // Status and message are passed through unchanged.
  if (!user) co_return std::unexpected(json_error_reply(user.error().status, user.error().message));
  co_return std::move(*user);
}

}  // namespace quarn::hub
