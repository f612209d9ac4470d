#include "signal-server/http/detail/cloud_gate.hpp"

#include "signal-server/http/detail/reply.hpp"
#include "signal-server/state/hub_state.hpp"

namespace quarn::hub {

namespace {

// The first Authorization line only: joining repeated lines would splice two tokens together.
std::optional<std::string> first_authorization(const HttpExchange& ex) {
  if (auto it = ex.request().find(http::field::authorization); it != ex.request().end())
    return std::string(it->value());
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::expected<BearerUser, StringResponse>> cloud_bearer_user(const HubState& state,
                                                                                   const HttpExchange& ex) {
  auto user = co_await bearer_user(state.auth_state, first_authorization(ex));
  if (!user) co_return std::unexpected(json_error_reply(user.error().status, user.error().message));
  co_return std::move(*user);
}

boost::asio::awaitable<std::expected<BearerUser, StringResponse>> cloud_plan_gate(const HubState& state,
                                                                                 const HttpExchange& ex) {
  auto user = co_await paid_plan_user(state.auth_state, first_authorization(ex));
  if (!user) co_return std::unexpected(json_error_reply(user.error().status, user.error().message));
  co_return std::move(*user);
}

}  // namespace quarn::hub
