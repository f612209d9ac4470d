#pragma once
// The error of the cloud layer: an allowance refused, a request the caller must change, a link that no
// longer takes requests, a password the link still wants, a server too busy for the request now, a
// refusal of a kind and status, or a failure of the database or the object store, which keeps the
// failing component's error (its kind decides, its text goes only to the log).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <optional>

#include "core/error.hpp"
#include "core/json.hpp"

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
  // A share or portal password missing or wrong (401). The route that shows a branded page puts
  // its brand here, so the locked page still shows whose link it is.
  struct PasswordRefused {
    std::string message;
    std::optional<json::Value> brand;
  };
  // Too many requests of this kind at once: `error` carries the status (429 or 503), the text and
  // the Retry-After seconds; the client is told to retry after `retry_after_ms`.
  struct Busy {
    Error error;
    std::uint32_t retry_after_ms = 0;
  };
  std::variant<QuotaExceeded, TrafficExceeded, BadRequest, Internal, Gone, Refused, PasswordRefused, Busy> detail;

  // "{step}: {cause's text}" with the cause's kind, for a step such as "pg" or "head".
  static CloudError internal(std::string_view step, Error cause) {
    return CloudError{Internal{std::move(cause).context(step)}};
  }
  static CloudError gone(std::string message, std::string reason) {
    return CloudError{Gone{std::move(message), std::move(reason)}};
  }
  static CloudError refused(Error error) { return CloudError{Refused{std::move(error)}}; }
  // A refusal of `kind` answered with `status` (the kind's own status when they agree).
  static CloudError refused(ErrorKind kind, unsigned status, std::string message) {
    Error error(kind, std::move(message));
    error.http_status = static_cast<std::uint16_t>(status);
    return CloudError{Refused{std::move(error)}};
  }
  static CloudError password_refused(std::string message) {
    return CloudError{PasswordRefused{std::move(message), std::nullopt}};
  }
  // The error with `brand` on a password refusal; any other refusal unchanged.
  CloudError with_brand(std::optional<json::Value> brand) && {
    if (auto* password = std::get_if<PasswordRefused>(&detail)) password->brand = std::move(brand);
    return std::move(*this);
  }
  static CloudError busy(unsigned status, std::string message, std::uint32_t retry_after_ms) {
    Error error(ErrorKind::Other, std::move(message));
    error.http_status = static_cast<std::uint16_t>(status);
    error.retry_after = (retry_after_ms + 999) / 1000;
    return CloudError{Busy{std::move(error), retry_after_ms}};
  }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&detail);
  }
};

template <class T>
using CloudResult = std::expected<T, CloudError>;

}  // namespace quarn::hub
