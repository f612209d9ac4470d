#pragma once
// The server's own refusals, the ones a route table and its body and query readers give before a
// handler runs. Include only from translation units that use Beast anyway.

#include <string_view>

#include "core/error.hpp"
#include "core/httpd/exchange.hpp"
#include "core/json.hpp"

namespace quarn::httpd {

// The text with "text/plain; charset=utf-8".
StringResponse plain_text_reply(unsigned status, std::string_view text);
// The framework-style refusal of a failure: status_for(error) and its message in plain text (and
// Retry-After as error_reply writes it).
StringResponse plain_error_reply(const Error& error);

// A status with no body and no content type.
StringResponse empty_reply(http::status status);

// 422 "Failed to deserialize the JSON body into the target type: {reason}", for a JSON body that
// the route's record cannot take.
StringResponse json_record_refusal(const json::JsonError& error);
// The same refusal as an Invalid error with the 422 hint, for plain_error_reply.
Error json_record_error(const json::JsonError& error);

}  // namespace quarn::httpd
