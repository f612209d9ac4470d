#pragma once
// The tag client's one error value. The variant is what callers decide on; the kind places it among
// the rest of the system's errors, and the display text is what the front ends show.

#include <expected>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace quarn::tag {

struct TagError {
  enum class Variant { NotSignedIn, NotFound, Taken, Conflict, RateLimited, Unsupported, BadRequest, Other };

  Variant variant = Variant::Other;
  ErrorKind kind = ErrorKind::Other;
  std::vector<std::string> suggestions;  // Taken
  std::string message;                   // Conflict, BadRequest, Other

  static TagError not_signed_in();
  // A failure of the token source: a sign-in provider that could not be reached or could not
  // answer (Unreachable) is Other with its kind and text; any other (a refused or missing sign-in,
  // a sealed profile, a store that cannot be read) is NotSignedIn.
  static TagError token_failure(const Error& e);
  static TagError not_found();
  static TagError taken(std::vector<std::string> suggestions);
  static TagError conflict(std::string message);
  static TagError rate_limited();
  static TagError unsupported();
  static TagError bad_request(std::string message);
  static TagError other(ErrorKind kind, std::string message);

  std::string display() const;
  Error error() const { return Error(kind, display()); }
  friend bool operator==(const TagError&, const TagError&) = default;
};

template <class T>
using TagResult = std::expected<T, TagError>;

// "not signed in", "not found", "that tag is taken" (with " (try: a, b)" when there are
// suggestions), "rate limited — try again shortly", "this server does not support quarntag", or
// the carried message.
std::string format_tag_error(const TagError& e);

}  // namespace quarn::tag
