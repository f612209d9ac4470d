/*
 * Builds an uncached HTTP/1.1 reply and turns an Error into the strings that set_event_error
 * stores in an event.
 */
#include "webd/shell/replies.hpp"

#include "core/error_class.hpp"
#include "core/proto.hpp"

namespace quarn::webd {

httpd::StringResponse serve_static_no_store(std::string_view content_type, std::string_view body) {
  httpd::StringResponse res{httpd::http::status::ok, 11};
  res.set(httpd::http::field::content_type, content_type);
  res.set(httpd::http::field::cache_control, "no-store");
  res.body() = std::string(body);
  // Sets Content-Length from the body, so it has to follow the body's assignment.
  res.prepare_payload();
  return res;
}

std::string event_error_code(const Error& error) {
  return wire_kind_of(error) == WireErrorKind::VersionMismatch ? "upgradeRequired" : "";
}

std::string event_error_kind(const Error& error) {
  // A wire kind, when present, wins over the local Cancelled kind.
  if (!error.wire && error.kind == ErrorKind::Cancelled) return "Cancelled";
  return std::string(wire_error_kind_name(wire_kind_of(error)));
}

}  // namespace quarn::webd
