/*
 * Sorts failures into wire kinds. A kind already stored in an Error wins, otherwise wire_kind_of()
 * maps the local kind. Text from a peer gets its kind from classify_error_text().
 */
#include "core/error_class.hpp"

#include <utility>

namespace quarn {

WireErrorKind wire_kind_of(const Error& e) {
  if (e.wire) return *e.wire;
  switch (e.kind) {
    case ErrorKind::ConnectionLost:
    case ErrorKind::Closed: return WireErrorKind::ConnectionLost;
    case ErrorKind::Timeout: return WireErrorKind::Timeout;
    case ErrorKind::Auth: return WireErrorKind::AuthRequired;
    case ErrorKind::Conflict: return WireErrorKind::CodeInUse;
    // A local I/O failure names no wire kind of its own: the wire's Io is the peer's report of one.
    default: return WireErrorKind::Unknown;
  }
}

bool is_connection_failure(const Error& e) { return is_connection_level(wire_kind_of(e)); }

WireErrorKind step_wire_kind(const Error& cause, WireErrorKind step) {
  if (cause.wire) return *cause.wire;
  const WireErrorKind broke = wire_kind_of(cause);
  // An Auth cause with no wire kind maps to AuthRequired, so it is reported as `step`; a Closed
  // one stays ConnectionLost.
  return broke == WireErrorKind::ConnectionLost || broke == WireErrorKind::Timeout ? broke : step;
}

Error reported_error(ErrorKind kind, std::string text) {
  // Classified first, because the next line moves the text away.
  const WireErrorKind wire = classify_error_text(text);
  return Error(kind, wire, std::move(text));
}

std::optional<WireErrorKind> settling_close_kind(std::string_view peer_reason) {
  const WireErrorKind kind = classify_error_text(peer_reason);
  if (kind == WireErrorKind::SasRejected || kind == WireErrorKind::VersionMismatch) return kind;
  return std::nullopt;
}

}  // namespace quarn
