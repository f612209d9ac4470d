#pragma once
// Failures of calls into the operating system. The platform layer sits below core and its error
// type, so it says only what the layer above decides on (whether the service was there at all)
// beside the cause text, and core maps that to its own kinds.

#include <expected>
#include <string>
#include <utility>

namespace quarn::platform {

enum class OsFailure {
  Unavailable,  // the service or program could not be reached or started
  Failed,       // it answered, and the call failed
};

struct OsError {
  OsFailure cause = OsFailure::Failed;
  std::string message;
};

template <class T>
using OsResult = std::expected<T, OsError>;

inline std::unexpected<OsError> os_fail(OsFailure cause, std::string message) {
  return std::unexpected(OsError{cause, std::move(message)});
}

}  // namespace quarn::platform
