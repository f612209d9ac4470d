/*
 * Builds refusals as string responses that carry status, headers and body but no length, which
 * HttpExchange::respond() fills in when it sends them. Errors funnel through plain_error_reply(),
 * and a JSON record fault is first turned into an Error so that it takes the same path.
 */
#include "core/httpd/reply.hpp"

#include "core/httpd/status.hpp"

#include <string>

namespace quarn::httpd {

StringResponse plain_text_reply(unsigned status, std::string_view text) {
  StringResponse res;
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  return res;
}

StringResponse plain_error_reply(const Error& error) {
  auto res = plain_text_reply(status_for(error), error.message);
  set_retry_after(res, error);
  return res;
}

StringResponse empty_reply(http::status status) {
  StringResponse res;
  res.result(status);
  return res;
}

StringResponse json_record_refusal(const json::JsonError& error) { return plain_error_reply(json_record_error(error)); }

Error json_record_error(const json::JsonError& error) {
  // The 422 travels inside the error, so status_for() can pick it over the kind's own status.
  return with_status(ErrorKind::Invalid, 422, "Failed to deserialize the JSON body into the target type: " + error.text());
}

}  // namespace quarn::httpd
