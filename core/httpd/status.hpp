#pragma once
// The one map from an error's kind to an HTTP status, and the one JSON reply and error body, for
// every server in the tree (the hub, the daemon): a service returns Result<T>, the route's adapter
// turns a failure into error_reply(error). Include only from translation units that use Beast anyway.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/error.hpp"

namespace quarn::httpd {

using StringResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Invalid 400, Auth 401, NotFound 404, Conflict 409, Locked 423, Unreachable 502, Timeout 504;
// every other kind is the server's own failure, 500.
unsigned status_for(ErrorKind kind);
// The error's status hint when it has one, else its kind's status.
unsigned status_for(const Error& error);

// An error whose route answers with a status its kind does not carry (410 for an expired link,
// 503 for a feature the server was not configured with). The hint is dropped when it is the
// kind's own status anyway, so an error compares and logs the same either way.
Error with_status(ErrorKind kind, unsigned status, std::string message);
inline std::unexpected<Error> fail_with_status(ErrorKind kind, unsigned status, std::string message) {
  return std::unexpected(with_status(kind, status, std::move(message)));
}

// {"error":"<message>"}, compact, no line feed.
std::string json_error_body(std::string_view message);

// The status with Content-Type application/json and the body, nothing else.
StringResponse json_reply(unsigned status, std::string body);
// json_reply(status, {"error":"<message>"}).
StringResponse json_error_reply(unsigned status, std::string_view message);
// The adapter's reply for a failure: status_for(error) and its message as the JSON error body, and
// Retry-After when the error says when to come back. The message is what the caller sees, so a
// service puts its public text there and logs any cause.
StringResponse error_reply(const Error& error);
// Retry-After from the error's retry_after, if it has one.
void set_retry_after(StringResponse& res, const Error& error);

}  // namespace quarn::httpd
