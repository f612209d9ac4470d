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

// A token missing or refused, or a plan that does not include the route, is the caller's sign-in
// failing; a hub without sign-in is its own configuration.
Error gate_error(GateRefusal refusal) {
  const auto kind = refusal.status == 503 ? ErrorKind::Other : ErrorKind::Auth;
  return with_status(kind, refusal.status, std::move(refusal.message));
}

}  // namespace

boost::asio::awaitable<Result<BearerUser>> cloud_bearer_user(const HubState& state, const HttpExchange& ex) {
  auto user = co_await bearer_user(state.auth_state, first_authorization(ex));
  if (!user) co_return std::unexpected(gate_error(std::move(user.error())));
  co_return std::move(*user);
}

boost::asio::awaitable<Result<BearerUser>> cloud_plan_gate(const HubState& state, const HttpExchange& ex) {
  auto user = co_await paid_plan_user(state.auth_state, first_authorization(ex));
  if (!user) co_return std::unexpected(gate_error(std::move(user.error())));
  co_return std::move(*user);
}

}  // namespace quarn::hub
