#pragma once
// The wire class of an error, for the rules that decide on it (retry, pause, report): the peer's
// own kind when the error is its report, otherwise the one the local kind stands for.

#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/proto.hpp"

namespace quarn {

WireErrorKind wire_kind_of(const Error& e);

// Whether the path to the peer broke (worth reconnecting), rather than the peer, the user or the
// data refusing.
bool is_connection_failure(const Error& e);

// The class a step that failed over `cause` is reported as: the cause's own when it names one or
// the path broke or timed out under the step, otherwise the step's (a QUIC dial, the signalling).
WireErrorKind step_wire_kind(const Error& cause, WireErrorKind step);

// The peer's (or the hub's) report, read once where its text arrives: the wire kind it names.
Error reported_error(ErrorKind kind, std::string text);

// The reason the peer closed a connection with ("SAS not confirmed"), read once where the close
// arrives: the wire kind it names when it settles the transfer, a refused security code or a
// protocol the peer will not speak. The failures of that connection carry it over a class of our
// own. None for any other reason.
std::optional<WireErrorKind> settling_close_kind(std::string_view peer_reason);

}  // namespace quarn
