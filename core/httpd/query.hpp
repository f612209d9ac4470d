#pragma once
// Percent-decoding and the query-string reader routes share. Include only from translation units
// that use Beast anyway.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/httpd/exchange.hpp"

namespace quarn::httpd {

// The bytes that percent-encoded text stands for; with `plus_is_space` (form encoding) "+" is a
// space. A "%" without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space);

// Percent-decodes one path segment; nothing when the result is not valid UTF-8. A "%" without two
// hex digits after it stays as it is.
std::optional<std::string> percent_decode_segment(std::string_view segment);

// Reads a route's query parameters from a form-urlencoded query string. Declare the fields, then
// call finish(): pairs are read in order, unknown names ignored; a declared name given twice, a
// number that does not read or a missing required field makes the whole query fail.
class QueryDecoder {
 public:
  explicit QueryDecoder(std::string_view raw_query);

  QueryDecoder& text(std::string_view name, std::optional<std::string>& out);
  QueryDecoder& required_text(std::string_view name, std::string& out);
  // Decimal digits with one optional "+" (and "-" for signed types) that fit the type.
  template <std::integral T>
  QueryDecoder& number(std::string_view name, std::optional<T>& out) {
    fields_.push_back({std::string(name), false, [&out](std::string_view v) -> std::optional<std::string> {
                         auto n = read_integer<T>(v);
                         if (!n) return std::move(n.error().message);
                         out = *n;
                         return std::nullopt;
                       }});
    return *this;
  }

  // Nothing when the query fits, else the decoder's reason ("duplicate field `sub`", ...).
  std::optional<std::string> finish();
  // finish() as an Invalid error "Failed to deserialize query string: {reason}".
  Result<void> check();
  // check() as the framework's reply: 400 with that text in plain text.
  std::optional<StringResponse> refusal();

  // All pairs in order, names and values decoded ("+" is a space); for routes that read the query
  // as a plain map.
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

  template <std::integral T>
  static Result<T> read_integer(std::string_view text);

 private:
  struct Field {
    std::string name;
    bool required;
    std::function<std::optional<std::string>(std::string_view)> set;
  };
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::vector<Field> fields_;
};

enum class NumberFault { Empty, InvalidDigit, Overflow };
// Decimal digits only, within 64 bits.
std::expected<std::uint64_t, NumberFault> read_query_magnitude(std::string_view digits);
// "cannot parse integer from empty string", "invalid digit found in string", "number too large (or
// small) to fit in target type".
std::string number_fault_text(NumberFault fault, bool negative);

template <std::integral T>
Result<T> QueryDecoder::read_integer(std::string_view text) {
  if (text.empty()) return fail(ErrorKind::Invalid, number_fault_text(NumberFault::Empty, false));
  bool negative = false;
  if (text.front() == '+' || (std::is_signed_v<T> && text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return fail(ErrorKind::Invalid, number_fault_text(NumberFault::InvalidDigit, false));
  }
  auto magnitude = read_query_magnitude(text);
  if (!magnitude) return fail(ErrorKind::Invalid, number_fault_text(magnitude.error(), negative));
  constexpr auto max_pos = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (!negative) {
    if (*magnitude > max_pos) return fail(ErrorKind::Invalid, number_fault_text(NumberFault::Overflow, false));
    return static_cast<T>(*magnitude);
  }
  if constexpr (std::is_signed_v<T>) {
    if (*magnitude > max_pos + 1) return fail(ErrorKind::Invalid, number_fault_text(NumberFault::Overflow, true));
    if (*magnitude == max_pos + 1) return std::numeric_limits<T>::min();
    return static_cast<T>(-static_cast<T>(*magnitude));
  }
  return static_cast<T>(0);
}

}  // namespace quarn::httpd
