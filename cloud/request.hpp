#pragma once
// The one way a cloud request reaches the hub: the base is checked before the sign-in token is
// fetched, the token goes out as "Bearer <token>", the answer's protocol is recorded, and a
// refusal becomes the CloudError it stands for. The only requests sent again here are those that
// met a hub out of reach (see hub_unavailable); every other retry is the caller's.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "core/http_stream.hpp"
#include "core/json.hpp"

namespace quarn::cloud {

inline constexpr std::chrono::seconds DEFAULT_BUSY_RETRY{120};

// Sends `request` (its URL under the client's base) with the bearer token and gives the answer's
// head whatever its status, its protocol already recorded. A base that may not receive the token
// is refused before the token is fetched or any socket opened; a missing or refused token is
// NotSignedIn, a sign-in provider outage the token source's own error;
// a transport failure is "<step>: <cause>".
boost::asio::awaitable<CloudResult<http::StreamResponse>> send_authorized(const CloudClient& client,
                                                                          http::StreamRequest request,
                                                                          std::string_view step = "network");

// The header naming a POST that may go twice: the hub answers every request under one key as
// it answered the first.
inline constexpr std::string_view BEGIN_KEY_HEADER = "Idempotency-Key";

// A fresh key for BEGIN_KEY_HEADER: 32 random hex digits.
std::string new_begin_key();

// Whether an attempt met a hub that is out of reach for a while (restarting behind its front)
// rather than a refusal: a 502, 504 or a 503 page (typed, not JSON as the hub's own) to a request
// that may go twice (GET, HEAD, PUT, DELETE, a POST under BEGIN_KEY_HEADER), or a connection that
// could not be made to a hub that has answered before (nothing was sent). Busy answers have their
// own waits. A streamed body that cannot start over never goes twice.
bool hub_unavailable(const http::StreamRequest& request, const Result<http::StreamResponse>& attempt,
                     bool answered_before);

// The wait before attempt `attempt` + 1 at an unavailable hub: 250 ms doubling to at most 5 s,
// plus `random` % 50 percent of it.
std::chrono::milliseconds unavailable_delay(std::uint32_t attempt, std::uint64_t random);

// send_authorized, then a 2xx body as sent, and any other status through read_cloud_reply; for a
// caller that reads a large reply without a tree of it.
boost::asio::awaitable<CloudResult<std::string>> cloud_request_text(const CloudClient& client,
                                                                    http::StreamRequest request);

// send_authorized, then a 2xx body decoded as JSON ("bad response: <cause>" when it is not), and
// any other status through read_cloud_reply.
boost::asio::awaitable<CloudResult<json::Value>> cloud_request(const CloudClient& client, http::StreamRequest request);

// A request under the client's base (`path` begins with "/") carrying `body` as JSON.
http::StreamRequest json_hub_request(const CloudClient& client, std::string method, std::string_view path,
                                     std::string body);

// A token or id as one segment of a hub path ("/" encoded too); "", "." and ".." are refused as
// "<what>: ..." before anything is sent, since they would name the route itself or its parent.
CloudResult<std::string> hub_segment(std::string_view value, std::string_view what);

// The error a refused answer (status outside 200..299) stands for; reads its body.
boost::asio::awaitable<CloudError> read_cloud_reply(http::StreamResponse& response);

// Reads an accepted answer's short body to its end and drops it, so its connection can carry the
// next request; a connection left with unread bytes is closed instead.
boost::asio::awaitable<void> finish_reply(http::StreamResponse& response);

// How long a busy hub asks the client to wait: the body's `retryAfterMs`, else a Retry-After of
// whole seconds, else none. Reads the body.
boost::asio::awaitable<std::optional<std::chrono::milliseconds>> retry_after_delay(http::StreamResponse& response);

// How long callers keep retrying while the hub answers busy: QUARN_CLOUD_BUSY_RETRY_SECS, else 120 s.
std::chrono::seconds busy_retry_secs();

// The refusal texts and figures of an error reply body, without the response around it.
CloudError cloud_reply_error(unsigned status, std::string_view body);
// The whole seconds of a Retry-After value; none for dates and anything else.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value);

}  // namespace quarn::cloud
