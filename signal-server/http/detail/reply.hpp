#pragma once
// The replies and request readers that hub handlers share: the JSON error reply, the 429 of the
// public budgets, and from core the plain-text refusals, the query-string decoder and the JSON
// record refusal.
// Include only from translation units that use Beast anyway.

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <type_traits>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/httpd/query.hpp"
#include "core/httpd/reply.hpp"
#include "core/httpd/status.hpp"
#include "core/json.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/limits/ratelimit.hpp"

namespace quarn::hub {

struct HubState;

// The one JSON reply, JSON error reply and kind-to-status map, core's (the daemon answers with them too).
using httpd::error_reply;
using httpd::fail_with_status;
using httpd::json_error_reply;
using httpd::json_reply;
using httpd::status_for;
using httpd::with_status;

// 429 "too many requests from your network; try again later" with `retry-after`.
Error public_limit_error(std::uint64_t retry_after);
StringResponse public_limit_reply(std::uint64_t retry_after);
// 429 with the message and Retry-After of `wait_secs`, raised to `at_least`.
Error too_many_requests_error(std::string_view message, std::uint64_t wait_secs, std::uint64_t at_least);

// The budget key of the request's client (behind trusted proxies).
RateKey public_rate_key(const HttpExchange& ex, const HubState& state);

using httpd::json_record_refusal;
using httpd::number_fault_text;
using httpd::NumberFault;
using httpd::plain_error_reply;
using httpd::plain_text_reply;
using httpd::QueryDecoder;
using httpd::read_query_magnitude;

}  // namespace quarn::hub
