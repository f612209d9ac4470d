#pragma once
// The cloud sign-in gate as handlers use it: the user, or the refusal as an error whose kind and
// status are the gate's (Auth 401, Auth 403 for a free plan, 503 for a hub without sign-in).
// Include only from translation units that use Beast anyway.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "signal-server/auth/cloud_gate.hpp"
#include "signal-server/http/detail/http.hpp"

namespace quarn::hub {

struct HubState;

boost::asio::awaitable<Result<BearerUser>> cloud_bearer_user(const HubState& state, const HttpExchange& ex);
// The same for routes that store files: only paid plans pass.
boost::asio::awaitable<Result<BearerUser>> cloud_plan_gate(const HubState& state, const HttpExchange& ex);

}  // namespace quarn::hub
