/*
 * Turns an Error into an HTTP response: error_reply picks the status, wraps the message as JSON
 * and adds Retry-After, through helpers that also work alone. A nonzero http_status on the error
 * wins over its kind's status; zero means no override.
 */
#include "core/httpd/status.hpp"

#include "core/json_writer.hpp"

namespace quarn::httpd {

namespace http = boost::beast::http;

unsigned status_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Invalid: return 400;
    case ErrorKind::Auth: return 401;
    case ErrorKind::NotFound: return 404;
    case ErrorKind::Conflict: return 409;
    case ErrorKind::Locked: return 423;
    case ErrorKind::Unreachable: return 502;
    case ErrorKind::Timeout: return 504;
    case ErrorKind::Other:
    case ErrorKind::Io:
    case ErrorKind::Cancelled:
    case ErrorKind::Closed:
    case ErrorKind::ConnectionLost:
    case ErrorKind::Paused: return 500;
  }
  // Reached only by a value that matches no case; the switch has no default, so compiler warnings
  // can point out a new kind.
  return 500;
}

unsigned status_for(const Error& error) { return error.http_status != 0 ? error.http_status : status_for(error.kind); }

Error with_status(ErrorKind kind, unsigned status, std::string message) {
  Error error(kind, std::move(message));
  // NotFound with 410 stores 410; NotFound with 404 stores nothing, and status_for(error) still
  // gives 404 through the kind.
  if (status != status_for(kind)) error.http_status = static_cast<std::uint16_t>(status);
  return error;
}

std::string json_error_body(std::string_view message) {
  std::string body;
  json::Writer(body).begin_object().key("error").string(message).end_object();
  return body;
}

StringResponse json_reply(unsigned status, std::string body) {
  StringResponse res;
  // Beast throws std::invalid_argument for a status above 999.
  res.result(status);
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

StringResponse json_error_reply(unsigned status, std::string_view message) {
  return json_reply(status, json_error_body(message));
}

void set_retry_after(StringResponse& res, const Error& error) {
  // Tests presence, not value: a retry_after of 0 is still sent.
  if (error.retry_after) res.set(http::field::retry_after, std::to_string(*error.retry_after));
}

StringResponse error_reply(const Error& error) {
  auto res = json_error_reply(status_for(error), error.message);
  set_retry_after(res, error);
  return res;
}

}  // namespace quarn::httpd
