#pragma once
// How a GET handler reads its URL query into a query record: one rule for every route, so no
// handler decodes or refuses a query in its own way. A record is a struct plus one QUERY table.
// Include only from translation units that use Beast anyway.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/httpd/query.hpp"
#include "webd/http/web_request.hpp"

namespace quarn::webd {

// One member of a query record: a text (empty when absent unless required) or a signed 64-bit
// integer (none when absent).
template <class Q>
struct QueryField {
  std::string_view name;
  bool required;
  std::variant<std::string Q::*, std::optional<std::int64_t> Q::*> member;
};

// The query as record Q, or 400 "Failed to deserialize query string: {reason}" in plain text: a
// member given twice, a number that does not read or a required member missing. Unknown names are
// ignored; "+" and percent escapes are decoded.
template <class Q>
std::expected<Q, httpd::StringResponse> read_query(const WebRequest& req) {
  constexpr std::size_t n = std::size(Q::QUERY);
  Q out{};
  // The decoder writes through references, so these stay where they are until it has finished.
  std::vector<std::optional<std::string>> texts(n);
  std::vector<std::optional<std::int64_t>> numbers(n);
  httpd::QueryDecoder decoder(req.query());
  for (std::size_t i = 0; i < n; ++i) {
    const QueryField<Q>& f = Q::QUERY[i];
    if (auto* text = std::get_if<std::string Q::*>(&f.member)) {
      if (f.required)
        decoder.required_text(f.name, out.**text);
      else
        decoder.text(f.name, texts[i]);
    } else {
      decoder.number(f.name, numbers[i]);
    }
  }
  if (auto refused = decoder.refusal()) return std::unexpected(std::move(*refused));
  for (std::size_t i = 0; i < n; ++i) {
    const QueryField<Q>& f = Q::QUERY[i];
    if (auto* text = std::get_if<std::string Q::*>(&f.member)) {
      if (!f.required) out.**text = texts[i].value_or(std::string());
    } else {
      out.*std::get<std::optional<std::int64_t> Q::*>(f.member) = numbers[i];
    }
  }
  return out;
}

}  // namespace quarn::webd
