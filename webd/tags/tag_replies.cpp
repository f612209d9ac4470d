/*
 * Builds the tag routes' failure replies as JSON, each with an "error" text and "ok" false. Plain
 * refusals go through tag_failure, while hub errors go through tag_error_reply, which picks the
 * status and may add flags.
 */
#include "webd/tags/tag_replies.hpp"

#include <string>

#include "core/httpd/status.hpp"
#include "core/json_writer.hpp"

namespace quarn::webd {

using Variant = tag::TagError::Variant;

httpd::StringResponse tag_bad_request(std::string_view text) { return tag_failure(400, text); }

httpd::StringResponse tag_failure(unsigned status, std::string_view text) {
  std::string body;
  json::Writer(body).begin_object().key("error").string(text).key("ok").boolean(false).end_object();
  return httpd::json_reply(status, std::move(body));
}

httpd::StringResponse tag_error_reply(const tag::TagError& error) {
  // Stays in force for Other, whose case below changes nothing.
  unsigned status = 502;
  std::string body;
  json::Writer w(body);
  // The object is left open for the switch to add to; the added keys all sort after "ok", which
  // keeps the byte order.
  w.begin_object().key("error").string(tag::format_tag_error(error)).key("ok").boolean(false);
  switch (error.variant) {
    case Variant::NotSignedIn:
      status = 401;
      w.key("signedOut").boolean(true);
      break;
    case Variant::NotFound:
      status = 404;
      break;
    case Variant::Taken:
      status = 409;
      // The array is written even when there are no suggestions. Conflict shares status 409, so
      // "taken" is what tells the two apart.
      w.key("suggestions").begin_array();
      for (const auto& s : error.suggestions) w.string(s);
      w.end_array().key("taken").boolean(true);
      break;
    case Variant::Conflict:
      status = 409;
      break;
    case Variant::RateLimited:
      status = 429;
      w.key("rateLimited").boolean(true);
      break;
    case Variant::Unsupported:
      status = 503;
      w.key("unsupported").boolean(true);
      break;
    case Variant::BadRequest:
      status = 400;
      break;
    case Variant::Other:
      break;
  }
  w.end_object();
  return httpd::json_reply(status, std::move(body));
}

httpd::StringResponse identity_key_refusal(std::string_view reason) {
  return tag_bad_request(std::string("identity key: ") + std::string(reason));
}

}  // namespace quarn::webd
