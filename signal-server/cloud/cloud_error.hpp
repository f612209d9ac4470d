#pragma once
// The error of the cloud layer: an allowance refused, a request the caller must change, a link that no
// longer takes requests, a refusal of a kind and status, or a failure of the database or the object
// store, which keeps the failing component's error (its kind decides, its text goes only to the log).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/error.hpp"

namespace quarn::hub {

struct CloudError {
  struct QuotaExceeded {
    std::uint64_t used = 0;
    std::uint64_t limit = 0;
    friend bool operator==(const QuotaExceeded&, const QuotaExceeded&) = default;
  };
  struct TrafficExceeded {
    std::string kind;  // "ingress" or "egress"
    std::uint64_t used = 0;
    std::uint64_t limit = 0;
    friend bool operator==(const TrafficExceeded&, const TrafficExceeded&) = default;
  };
  struct BadRequest {
    std::string message;
    friend bool operator==(const BadRequest&, const BadRequest&) = default;
  };
  // `error.message` is a short context, a colon, a blank and the component's own text.
  struct Internal {
    Error error;
  };
  // A portal, package or grant that was removed, expired or closed: 410 with the reason's word.
  struct Gone {
    std::string message;
    std::string reason;  // "removed", "expired" or "closed"
    friend bool operator==(const Gone&, const Gone&) = default;
  };
  // Any other refusal: its kind and status make the reply, the message is the public text.
  struct Refused {
    Error error;
  };
  std::variant<QuotaExceeded, TrafficExceeded, BadRequest, Internal, Gone, Refused> detail;

  // "{step}: {cause's text}" with the cause's kind, for a step such as "pg" or "head".
  static CloudError internal(std::string_view step, Error cause) {
    return CloudError{Internal{std::move(cause).context(step)}};
  }
  static CloudError gone(std::string message, std::string reason) {
    return CloudError{Gone{std::move(message), std::move(reason)}};
  }
  static CloudError refused(Error error) { return CloudError{Refused{std::move(error)}}; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&detail);
  }
};

template <class T>
using CloudResult = std::expected<T, CloudError>;

}  // namespace quarn::hub
