#pragma once
// The sign-in gate of the cloud, address-lookup and speed-test routes: a verified bearer token
// becomes the account's subject, name and plan.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/auth/plan.hpp"
#include "signal-server/auth/auth.hpp"

namespace quarn::hub {

using quarn::auth::Plan;
using quarn::auth::parse_plan;
using quarn::auth::plan_name;

struct BearerUser {
  std::string sub;  // never empty
  std::optional<std::string> preferred_username;
  Plan plan = Plan::Free;
  friend bool operator==(const BearerUser&, const BearerUser&) = default;
};

// A refusal of the gate: the HTTP status and the message of the JSON error reply.
struct GateRefusal {
  unsigned status = 0;
  std::string message;
  friend bool operator==(const GateRefusal&, const GateRefusal&) = default;
};

// In order: 503 when the hub runs without sign-in, 401 "missing bearer token", 401 "invalid token:
// {reason}", 401 "token has no subject". `authorization` is the request's first Authorization value.
boost::asio::awaitable<std::expected<BearerUser, GateRefusal>> bearer_user(const AuthState& auth,
                                                                          std::optional<std::string> authorization);

// 403 "qCloud storage is not included in the Free plan — upgrade to store files in the cloud" for a
// user on the free plan, else nothing.
std::optional<GateRefusal> free_plan_refusal(const BearerUser& user);

// bearer_user, then 403 "qCloud storage is not included in the Free plan — upgrade to store files in
// the cloud" for a caller on the free plan.
boost::asio::awaitable<std::expected<BearerUser, GateRefusal>> paid_plan_user(
    const AuthState& auth, std::optional<std::string> authorization);

}  // namespace quarn::hub
