#include "signal-server/http/detail/reply.hpp"

#include "core/text.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/http/json_error.hpp"

namespace quarn::hub {

StringResponse json_error_reply(unsigned status, std::string_view message) {
  StringResponse res;
  res.result(status);
  res.set(http::field::content_type, "application/json");
  res.body() = json_error_body(message);
  return res;
}

StringResponse plain_text_reply(unsigned status, std::string_view text) {
  StringResponse res;
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  return res;
}

StringResponse public_limit_reply(std::uint64_t retry_after) {
  auto res = json_error_reply(429, "too many requests from your network; try again later");
  res.set(http::field::retry_after, std::to_string(retry_after));
  return res;
}

RateKey public_rate_key(const HttpExchange& ex, const HubState& state) {
  return public_rate_key(state.hub_config, ex.client_ip(state.hub_config));
}

std::expected<std::uint64_t, NumberFault> read_query_magnitude(std::string_view digits) {
  if (digits.empty()) return std::unexpected(NumberFault::Empty);
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(NumberFault::InvalidDigit);
    const auto d = static_cast<std::uint64_t>(c - '0');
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
    const auto eq = piece.find('=');
    const auto name = piece.substr(0, eq);
    const auto value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs_.emplace_back(to_valid_utf8(percent_decode(name, true)), to_valid_utf8(percent_decode(value, true)));
  }
}

QueryDecoder& QueryDecoder::text(std::string_view name, std::optional<std::string>& out) {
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
  std::vector<bool> seen(fields_.size(), false);
  for (const auto& [name, value] : pairs_) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name != name) continue;
      if (seen[i]) return "duplicate field `" + name + "`";
      seen[i] = true;
      if (auto fault = fields_[i].set(value)) return fault;
      break;
    }
  }
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].required && !seen[i]) return "missing field `" + fields_[i].name + "`";
  return std::nullopt;
}

std::optional<StringResponse> QueryDecoder::refusal() {
  auto reason = finish();
  if (!reason) return std::nullopt;
  return plain_text_reply(400, "Failed to deserialize query string: " + *reason);
}

StringResponse json_record_refusal(const json::JsonError& error) {
  return plain_text_reply(422, "Failed to deserialize the JSON body into the target type: " + error.text());
}

}  // namespace quarn::hub
