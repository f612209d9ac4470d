#pragma once
// Small answers and records the daemon's handlers share. Include only from translation units that
// use Beast anyway.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/httpd/exchange.hpp"

namespace quarn::webd {

// 200 with the content type, "cache-control: no-store" and the fixed body.
httpd::StringResponse serve_static_no_store(std::string_view content_type, std::string_view body);

// "upgradeRequired" when the error's wire kind is a version mismatch, else empty (left out of the
// event).
std::string event_error_code(const Error& error);
// The failure's kind by name, as the command line's error event names it: "Cancelled" for a
// cancellation that names no wire kind, else the wire kind's ("BadCatalog").
std::string event_error_kind(const Error& error);

// A session event's final error: its text, the code the page acts on and the kind's name.
template <class Event>
void set_event_error(Event& event, const Error& error) {
  event.error = error.message;
  event.error_code = event_error_code(error);
  event.error_kind = event_error_kind(error);
}

}  // namespace quarn::webd
