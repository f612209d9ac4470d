/*
 * Turns an Authorization value into an account, or into the status and message of a refusal.
 * bearer_user does the sign-in checks, and paid_plan_user adds the plan check on top of it.
 */
#include "signal-server/auth/cloud_gate.hpp"

#include "core/text.hpp"

namespace quarn::hub {

boost::asio::awaitable<std::expected<BearerUser, GateRefusal>> bearer_user(const AuthState& auth,
                                                                          std::optional<std::string> authorization) {
  using Out = std::expected<BearerUser, GateRefusal>;
  // Checked before the token, so an open hub answers 503 whatever the caller sent.
  if (!auth.required)
    co_return Out(std::unexpect, 503u, "cloud storage requires the hub to run with auth (QUARN_REQUIRE_AUTH)");
  auto token = bearer_token(authorization);
  if (!token) co_return Out(std::unexpect, 401u, "missing bearer token");
  auto claims = co_await verify_bearer_token(auth, std::move(*token));
  if (!claims) co_return Out(std::unexpect, 401u, "invalid token: " + claims.error().message);
  // A token without a `sub` claim passes check_token with an empty subject, so this test keeps
  // BearerUser::sub from being empty.
  if (claims->sub.empty()) co_return Out(std::unexpect, 401u, "token has no subject");
  co_return BearerUser{std::move(claims->sub), std::move(claims->preferred_username), parse_plan(claims->plan)};
}

boost::asio::awaitable<std::expected<BearerUser, GateRefusal>> paid_plan_user(
    const AuthState& auth, std::optional<std::string> authorization) {
  auto user = co_await bearer_user(auth, std::move(authorization));
  // A sign-in refusal skips the plan check and is returned unchanged.
  if (user)
    if (auto refused = free_plan_refusal(*user)) co_return std::unexpected(std::move(*refused));
  co_return user;
}

std::optional<GateRefusal> free_plan_refusal(const BearerUser& user) {
  if (user.plan != Plan::Free) return std::nullopt;
  return GateRefusal{403, "qCloud storage is not included in the Free plan — upgrade to store files in the cloud"};
}

}  // namespace quarn::hub
