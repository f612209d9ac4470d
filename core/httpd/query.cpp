/*
 * Splits a raw query string into decoded pairs up front, then matches them against declared fields
 * in a later pass. The constructor fills pairs_, each declaration appends a setter to fields_, and
 * finish() runs the setters, so fields are declared before finish(), check() or refusal() is
 * called. Those three give the same reason in different forms. Path segments share the percent
 * decoder but are refused when not UTF-8, where query text goes through to_valid_utf8.
 */
#include "core/httpd/query.hpp"

#include "core/httpd/reply.hpp"
#include "core/text.hpp"

namespace quarn::httpd {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text: "%4" at the end fails this test and is copied as it
    // stands.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, the byte for "/". The decoded byte is not scanned again,
        // so "%2541" becomes "%41" and not "A".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::optional<std::string> percent_decode_segment(std::string_view segment) {
  auto decoded = percent_decode(segment, false);
  if (!is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

std::expected<std::uint64_t, NumberFault> read_query_magnitude(std::string_view digits) {
  if (digits.empty()) return std::unexpected(NumberFault::Empty);
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(NumberFault::InvalidDigit);
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The test runs before the multiplication, which would wrap. With v = 1844674407370955161 a
    // next digit 5 still fits (exactly UINT64_MAX), while 6 overflows.
    if (v > (UINT64_MAX - d) / 10) overflow = true;  // keep looking: a bad digit later wins
    v = v * 10 + d;
  }
  if (overflow) return std::unexpected(NumberFault::Overflow);
  return v;
}

std::string number_fault_text(NumberFault fault, bool negative) {
  switch (fault) {
    case NumberFault::Empty: return "cannot parse integer from empty string";
    case NumberFault::InvalidDigit: return "invalid digit found in string";
    case NumberFault::Overflow:
      return negative ? "number too small to fit in target type" : "number too large to fit in target type";
  }
  return "invalid digit found in string";
}

QueryDecoder::QueryDecoder(std::string_view raw_query) {
  while (!raw_query.empty()) {
    const auto amp = raw_query.find('&');
    const auto piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (piece.empty()) continue;
    // Split at the first "=" and before decoding: "a=b=c" gives "a" and "b=c", and an encoded
    // "%26" or "%3D" stays part of its name or value.
    const auto eq = piece.find('=');
    const auto name = piece.substr(0, eq);
    const auto value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs_.emplace_back(to_valid_utf8(percent_decode(name, true)), to_valid_utf8(percent_decode(value, true)));
  }
}

QueryDecoder& QueryDecoder::text(std::string_view name, std::optional<std::string>& out) {
  // The setter keeps a reference to `out`, so the caller's variable must outlive the last
  // finish().
  fields_.push_back({std::string(name), false, [&out](std::string_view v) -> std::optional<std::string> {
                       out = std::string(v);
                       return std::nullopt;
                     }});
  return *this;
}

QueryDecoder& QueryDecoder::required_text(std::string_view name, std::string& out) {
  fields_.push_back({std::string(name), true, [&out](std::string_view v) -> std::optional<std::string> {
                       out = std::string(v);
                       return std::nullopt;
                     }});
  return *this;
}

std::optional<std::string> QueryDecoder::finish() {
  // Local to the call, so a second finish() does not take the first run's pairs for duplicates.
  std::vector<bool> seen(fields_.size(), false);
  for (const auto& [name, value] : pairs_) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name != name) continue;
      if (seen[i]) return "duplicate field `" + name + "`";
      seen[i] = true;
      // Fields set before a fault keep their new values, so the outputs count only when finish()
      // returns nothing.
      if (auto fault = fields_[i].set(value)) return fault;
      break;
    }
  }
  // Presence is what counts: "name" or "name=" satisfies a required field with an empty string.
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].required && !seen[i]) return "missing field `" + fields_[i].name + "`";
  return std::nullopt;
}

Result<void> QueryDecoder::check() {
  auto reason = finish();
  if (!reason) return {};
  return fail(ErrorKind::Invalid, "Failed to deserialize query string: " + *reason);
}

std::optional<StringResponse> QueryDecoder::refusal() {
  auto checked = check();
  if (checked) return std::nullopt;
  return plain_error_reply(checked.error());
}

}  // namespace quarn::httpd
