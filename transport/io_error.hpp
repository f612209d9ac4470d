#pragma once
// I/O errors of peer streams: a kind the caller can branch on and a text for people. Stream halves
// and the frame codec report these; the text is what ends up in logs and protocol error records.

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/proto.hpp"

namespace quarn {

enum class IoErrorKind {
  Other,
  UnexpectedEof,  // the stream ended before the requested bytes arrived
  InvalidData,    // the bytes arrived but make no sense
  WriteZero,      // the stream accepted no bytes of a write
  NotConnected,
  ConnectionReset,
  ConnectionAborted,
  BrokenPipe,
  TimedOut,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  // The wire kind the peer's reason for closing the connection names, read where the close arrived,
  // when that reason settles the transfer (core/error_class.hpp's settling_close_kind).
  std::optional<WireErrorKind> wire;
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoErrorKind kind, std::string message) {
  return std::unexpected(IoError{kind, std::move(message)});
}

// For callers that leave the transport: keeps the text and the peer's wire kind, maps the kind onto
// the general ones.
inline Error to_error(const IoError& e) {
  ErrorKind kind = ErrorKind::Io;
  switch (e.kind) {
    case IoErrorKind::UnexpectedEof:
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::NotConnected: kind = ErrorKind::Closed; break;
    case IoErrorKind::InvalidData: kind = ErrorKind::Invalid; break;
    case IoErrorKind::TimedOut: kind = ErrorKind::Timeout; break;
    case IoErrorKind::WriteZero:
    case IoErrorKind::Other: break;
  }
  Error out(kind, e.message);
  out.wire = e.wire;
  return out;
}

}  // namespace quarn
