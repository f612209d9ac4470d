/*
 * Wraps a message in a JSON object with one `error` field, written by json::write_string.
 */
#include "signal-server/json_error.hpp"

#include "core/json.hpp"

namespace quarn::hub {

std::string json_error_body(std::string_view message) {
  std::string body = "{\"error\":";
  json::write_string(body, message);
  body += '}';
  return body;
}

}  // namespace quarn::hub
