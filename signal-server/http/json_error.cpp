/*
 * Writes the message as the string value of a one-key JSON object through core's writer.
 */
#include "signal-server/http/json_error.hpp"

#include "core/json_writer.hpp"

namespace quarn::hub {

std::string json_error_body(std::string_view message) {
  std::string body;
  json::Writer(body).begin_object().key("error").string(message).end_object();
  return body;
}

}  // namespace quarn::hub
