#pragma once
// The two failure answers of every /api/tag route, so the page meets one reply shape for the whole
// branch. Keys come out in byte order, as in every tag reply.

#include <string_view>

#include "core/httpd/exchange.hpp"
#include "tag/error.hpp"

namespace quarn::webd {

// 400 {"error": text, "ok": false}.
httpd::StringResponse tag_bad_request(std::string_view text);
// The same shape with another status: a local file that could not be read or written.
httpd::StringResponse tag_failure(unsigned status, std::string_view text);

// The status and flags the error's variant stands for, with format_tag_error's text:
// not signed in 401 "signedOut", not found 404, taken 409 "taken" and "suggestions", conflict 409,
// rate limited 429 "rateLimited", unsupported 503 "unsupported", bad request 400, anything else 502.
httpd::StringResponse tag_error_reply(const tag::TagError& error);

// The identity key's refusal on the routes that need it: 400 "identity key: <reason>".
httpd::StringResponse identity_key_refusal(std::string_view reason);

}  // namespace quarn::webd
