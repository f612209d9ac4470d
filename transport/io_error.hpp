#pragma once
// I/O errors of peer streams: a kind the caller can branch on and a text for people. Stream halves
// and the frame codec report these; the text is what ends up in logs and protocol error records.

#include <expected>
#include <string>
#include <utility>

#include "core/error.hpp"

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
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoErrorKind kind, std::string message) {
  return std::unexpected(IoError{kind, std::move(message)});
}

// For callers that leave the transport: keeps the text, maps the kind onto the general ones.
inline Error to_error(const IoError& e) {
  switch (e.kind) {
    case IoErrorKind::UnexpectedEof:
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::NotConnected: return {ErrorKind::Closed, e.message};
    case IoErrorKind::InvalidData: return {ErrorKind::Invalid, e.message};
    case IoErrorKind::TimedOut: return {ErrorKind::Timeout, e.message};
    case IoErrorKind::WriteZero:
    case IoErrorKind::Other: break;
  }
  return {ErrorKind::Io, e.message};
}

}  // namespace quarn
