#pragma once
// The cloud sign-in gate as the router and handlers use it: the user, or the refusal as an error
// whose kind and status are the gate's (Auth 401, Auth 403 for a free plan, 503 for a hub without
// sign-in or without hosted storage). Include only from translation units that use Beast anyway.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "signal-server/auth/cloud_gate.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/detail/route_table.hpp"

namespace quarn::hub {

struct HubState;

boost::asio::awaitable<Result<BearerUser>> cloud_bearer_user(const HubState& state, const HttpExchange& ex);
// The same for routes that store files: only paid plans pass.
boost::asio::awaitable<Result<BearerUser>> cloud_plan_gate(const HubState& state, const HttpExchange& ex);

// 503 "cloud storage is not configured on this server".
Error cloud_not_configured();

// The router's check of Guard::CloudAccount: cloud_not_configured on a hub without hosted storage,
// then cloud_bearer_user; the caller goes to `req.caller`.
boost::asio::awaitable<Result<void>> cloud_account_guard(HubRequest& req);
// The router's check of Guard::SignedIn: cloud_bearer_user, the caller to `req.caller`.
boost::asio::awaitable<Result<void>> signed_in_guard(HubRequest& req);

// The caller the row's guard signed in. A row without the guard is refused (500), never served
// unchecked; a cloud route's guard also saw the hub's storage.
Result<BearerUser> signed_in_caller(const HubRequest& req);
Result<BearerUser> cloud_caller(const HubRequest& req);
// cloud_caller, then the 403 of a free plan for the routes that store files.
Result<BearerUser> paid_cloud_caller(const HubRequest& req);

}  // namespace quarn::hub
