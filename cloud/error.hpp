#pragma once
// The cloud client's error value: a sign-in, quota or traffic refusal, or a message whose text
// the front ends show as is. An HTTP refusal keeps its status as a field, so a caller asks for the
// status instead of reading it out of the text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace quarn::cloud {

struct CloudError {
  enum class Variant { NotSignedIn, StorageQuota, TrafficLimit, Message };

  Variant variant = Variant::Message;
  ErrorKind kind = ErrorKind::Other;
  std::string text;                // the cause, the limit's kind or the message
  std::uint64_t used = 0;          // StorageQuota, TrafficLimit
  std::uint64_t limit = 0;         // StorageQuota, TrafficLimit
  std::optional<unsigned> status;  // a Message made of an HTTP refusal
  // The hub kept answering busy until the client's retry window ran out: worth trying later.
  bool busy = false;

  static CloudError not_signed_in(std::string cause);
  // A failure of the token source: a sign-in provider that could not be reached or could not
  // answer (Unreachable) keeps its kind and its text; any other (a refused or missing sign-in, a
  // sealed profile, a store that cannot be read) is NotSignedIn.
  static CloudError token_failure(const Error& e);
  static CloudError storage_quota(std::uint64_t used, std::uint64_t limit);
  static CloudError traffic_limit(std::string kind, std::uint64_t used, std::uint64_t limit);
  static CloudError message(ErrorKind kind, std::string text);
  // "<status>: <message>", carrying the status.
  static CloudError refusal(unsigned status, std::string_view message);
  // A core error's kind and text, under a step prefix when one is given.
  static CloudError from(const Error& e, std::string_view step = {});

  // What the front ends show: "not signed in: <cause>", "storage quota exceeded (<used> of
  // <limit> used)", "monthly <kind> limit exceeded (<used> of <limit>)", or the message.
  std::string display() const;
  Error error() const { return Error(kind, display()); }
};

template <class T>
using CloudResult = std::expected<T, CloudError>;

// The HTTP status of a refusal; none for every other error.
std::optional<unsigned> cloud_error_status(const CloudError& e);

}  // namespace quarn::cloud
