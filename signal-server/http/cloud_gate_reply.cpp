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

Error cloud_not_configured() {
  return with_status(ErrorKind::Other, 503, "cloud storage is not configured on this server");
}

boost::asio::awaitable<Result<void>> cloud_account_guard(HubRequest& req) {
  if (!req.state->cloud_store) co_return std::unexpected(cloud_not_configured());
  co_return co_await signed_in_guard(req);
}

boost::asio::awaitable<Result<void>> signed_in_guard(HubRequest& req) {
  auto user = co_await cloud_bearer_user(*req.state, req.ex);
  if (!user) co_return std::unexpected(std::move(user.error()));
  req.caller = std::move(*user);
  co_return Result<void>{};
}

Result<BearerUser> signed_in_caller(const HubRequest& req) {
  if (!req.caller) return fail_with_status(ErrorKind::Other, 500, "route served without its sign-in guard");
  return *req.caller;
}

Result<BearerUser> cloud_caller(const HubRequest& req) {
  if (!req.state->cloud_store) return fail_with_status(ErrorKind::Other, 500, "route served without its cloud guard");
  return signed_in_caller(req);
}

Result<BearerUser> paid_cloud_caller(const HubRequest& req) {
  auto user = cloud_caller(req);
  if (user)
    if (auto refused = free_plan_refusal(*user)) return std::unexpected(gate_error(std::move(*refused)));
  return user;
}

}  // namespace quarn::hub
