#pragma once
// Errors are values: every fallible step returns Result<T>, whose Error carries a coarse kind and a
// message that begins with the step's context ("token endpoint: ...").

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace quarn {

// The kinds a peer names on the wire (core/proto.hpp); an error the peer reported keeps its kind.
enum class WireErrorKind : std::uint8_t;

enum class ErrorKind {
  Other,
  Invalid,    // malformed input (a peer's, a file's, a user's)
  Io,         // file system or socket failure
  NotFound,
  Timeout,
  Cancelled,
  Closed,     // the other side went away
  Locked,     // a sealed profile without its key
  Auth,       // missing or refused credentials
  Conflict,     // what was asked for is held by someone else (a room's seat)
  Unreachable,  // the server refused the connection
  ConnectionLost,  // the path to the peer broke mid-session: worth reconnecting
  Paused,          // the user or the peer paused the transfer; it resumes later
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  // The wire kind the failure is reported as: the peer's (or the hub's) own, read where its text
  // arrived, or the class a local failure names where its kind alone does not (a signalling dial, a
  // broken control stream).
  std::optional<WireErrorKind> wire;
  // A route's status when its kind's own (core/httpd/status.hpp) is not the one it answers with
  // (410 for a link that expired); 0 leaves the status to the kind.
  std::uint16_t http_status = 0;
  // Seconds a refusal asks the caller to wait before trying again (a route writes it as
  // Retry-After); empty when the refusal says nothing of when.
  std::optional<std::uint32_t> retry_after;
  // A wait for the peer that ran out with nobody else in the room: the one timeout a sender or
  // receiver told to wait keeps waiting through.
  bool peer_never_came = false;

  Error() = default;
  Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}
  Error(ErrorKind k, WireErrorKind w, std::string msg) : kind(k), message(std::move(msg)), wire(w) {}

  // Prefixes the message with a step name: "signal dial: " + message.
  Error context(std::string_view step) const& {
    Error e{kind, fmt::format("{}: {}", step, message)};
    e.wire = wire;
    e.http_status = http_status;
    e.retry_after = retry_after;
    e.peer_never_came = peer_never_came;
    return e;
  }
  Error context(std::string_view step) && {
    message = fmt::format("{}: {}", step, message);
    return std::move(*this);
  }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string msg) {
  return std::unexpected(Error(kind, std::move(msg)));
}

}  // namespace quarn
