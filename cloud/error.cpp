/*
 * Builds the CloudError values the cloud client returns and turns them into the text a user sees.
 * The factories fill in only the fields their variant needs, and display() later picks its wording
 * by variant, so the two must change together. Only refusal() sets a status here, which
 * cloud_error_status() hands back without parsing the text.
 */
#include "cloud/error.hpp"

#include <fmt/core.h>

#include "core/display_text.hpp"

namespace quarn::cloud {

namespace {

// Statuses not listed, such as 429 or 500, become Other; the exact number survives only in the
// status field that refusal() fills.
ErrorKind kind_of_status(unsigned status) {
  switch (status) {
    case 400: case 422: return ErrorKind::Invalid;
    case 401: case 403: return ErrorKind::Auth;
    case 404: case 410: return ErrorKind::NotFound;
    case 409: case 412: return ErrorKind::Conflict;
    case 408: case 504: return ErrorKind::Timeout;
    case 502: case 503: return ErrorKind::Unreachable;
    default: return ErrorKind::Other;
  }
}

}  // namespace

CloudError CloudError::not_signed_in(std::string cause) {
  CloudError e;
  e.variant = Variant::NotSignedIn;
  e.kind = ErrorKind::Auth;
  e.text = std::move(cause);
  return e;
}

CloudError CloudError::token_failure(const Error& e) {
  // Goes through message(), so the variant stays Message and display() shows the text without the
  // "not signed in: " prefix.
  if (e.kind == ErrorKind::Unreachable) return message(e.kind, e.message);
  return not_signed_in(e.message);
}

CloudError CloudError::storage_quota(std::uint64_t used, std::uint64_t limit) {
  CloudError e;
  e.variant = Variant::StorageQuota;
  e.kind = ErrorKind::Conflict;
  e.used = used;
  e.limit = limit;
  return e;
}

CloudError CloudError::traffic_limit(std::string kind, std::uint64_t used, std::uint64_t limit) {
  CloudError e;
  e.variant = Variant::TrafficLimit;
  e.kind = ErrorKind::Conflict;
  e.text = std::move(kind);
  e.used = used;
  e.limit = limit;
  return e;
}

CloudError CloudError::message(ErrorKind kind, std::string text) {
  CloudError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

CloudError CloudError::refusal(unsigned status, std::string_view message) {
  // The qualified name is needed because the parameter `message` hides the factory. With 404 and
  // "no such file" the kind is NotFound and the text "404: no such file".
  CloudError e = CloudError::message(kind_of_status(status), fmt::format("{}: {}", status, message));
  e.status = status;
  return e;
}

CloudError CloudError::from(const Error& e, std::string_view step) {
  return message(e.kind, step.empty() ? e.message : fmt::format("{}: {}", step, e.message));
}

std::string CloudError::display() const {
  switch (variant) {
    case Variant::NotSignedIn: return "not signed in: " + text;
    case Variant::StorageQuota:
      return fmt::format("storage quota exceeded ({} of {} used)", format_size(used), format_size(limit));
    case Variant::TrafficLimit:
      return fmt::format("monthly {} limit exceeded ({} of {})", text, format_size(used), format_size(limit));
    // Message leaves the switch for the plain return below. With no default case, a compiler that
    // warns about unhandled enumerators can point here when a variant is added.
    case Variant::Message: break;
  }
  return text;
}

std::optional<unsigned> cloud_error_status(const CloudError& e) {
  if (e.variant != CloudError::Variant::Message) return std::nullopt;
  return e.status;
}

}  // namespace quarn::cloud
