#pragma once
// The cloud sign-in gate as handlers use it: the user, or the finished JSON error reply to send.
// Include only from translation units that use Beast anyway.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "signal-server/auth/cloud_gate.hpp"
#include "signal-server/http/detail/http.hpp"

namespace quarn::hub {

struct HubState;

boost::asio::awaitable<std::expected<BearerUser, StringResponse>> cloud_bearer_user(const HubState& state,
                                                                                   const HttpExchange& ex);
// The same for routes that store files: only paid plans pass.
boost::asio::awaitable<std::expected<BearerUser, StringResponse>> cloud_plan_gate(const HubState& state,
                                                                                 const HttpExchange& ex);

}  // namespace quarn::hub
