/*
 * Builds TagError values and turns them into text. The named constructors all end in make, which
 * pairs each variant with a fixed ErrorKind, except that Other carries the caller's kind. Both
 * display and error() rely on format_tag_error, so the text is worked out on demand from the
 * variant, the suggestions and the message.
 */
#include "tag/error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quarn::tag {

namespace {

TagError make(TagError::Variant variant, ErrorKind kind, std::string message = {}) {
  TagError e;
  e.variant = variant;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

}  // namespace

TagError TagError::not_signed_in() { return make(Variant::NotSignedIn, ErrorKind::Auth); }
TagError TagError::token_failure(const Error& e) {
  if (e.kind == ErrorKind::Unreachable) return other(e.kind, e.message);
  // The text of `e` is dropped here, so the caller sees just "not signed in".
  return not_signed_in();
}
TagError TagError::not_found() { return make(Variant::NotFound, ErrorKind::NotFound); }
TagError TagError::taken(std::vector<std::string> suggestions) {
  TagError e = make(Variant::Taken, ErrorKind::Conflict);
  e.suggestions = std::move(suggestions);
  return e;
}
TagError TagError::conflict(std::string message) { return make(Variant::Conflict, ErrorKind::Conflict, std::move(message)); }
// The hub asks for a pause; nothing is wrong with the request itself.
TagError TagError::rate_limited() { return make(Variant::RateLimited, ErrorKind::Unreachable); }
// Shares its kind with not_found, so only the variant tells the two apart.
TagError TagError::unsupported() { return make(Variant::Unsupported, ErrorKind::NotFound); }
TagError TagError::bad_request(std::string message) {
  return make(Variant::BadRequest, ErrorKind::Invalid, std::move(message));
}
TagError TagError::other(ErrorKind kind, std::string message) { return make(Variant::Other, kind, std::move(message)); }

std::string TagError::display() const { return format_tag_error(*this); }

std::string format_tag_error(const TagError& e) {
  using V = TagError::Variant;
  switch (e.variant) {
    case V::NotSignedIn: return "not signed in";
    case V::NotFound: return "not found";
    case V::Taken:
      if (e.suggestions.empty()) return "that tag is taken";
      return fmt::format("that tag is taken (try: {})", fmt::join(e.suggestions, ", "));
    case V::RateLimited: return "rate limited \u2014 try again shortly";
    case V::Unsupported: return "this server does not support quarntag";
    // These three carry their own text, and an empty message therefore displays as an empty
    // string.
    case V::Conflict:
    case V::BadRequest:
    case V::Other: break;
  }
  return e.message;
}

}  // namespace quarn::tag
