#pragma once
// How a handler reads its JSON body into a request record and answers: one rule for every route,
// so no handler parses or refuses in its own way. Include only from translation units that use
// Beast anyway.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/httpd/exchange.hpp"
#include "core/httpd/status.hpp"
#include "webd/http/web_request.hpp"
#include "webd/records/record_reader.hpp"

namespace quarn::webd {

using httpd::json_reply;

// The text with "text/plain; charset=utf-8".
httpd::StringResponse text_reply(unsigned status, std::string_view text);

// The body's bytes, or the refusal: 415 when the content type is not JSON (decided before a body
// byte is read on a row that leaves the body to the handler), 413 past WHOLE_BODY_LIMIT, 400 when
// receiving it failed. A row that read the body already hands that over.
boost::asio::awaitable<std::variant<std::string, httpd::StringResponse>> json_body_bytes(WebRequest& req);

// 400 "Failed to parse the request body as JSON: ..." for a malformed text, 422 "Failed to
// deserialize the JSON body into the target type: ..." for a text that is not the record.
httpd::StringResponse record_refusal(const records::RecordFault& fault);

// The body as record R, or the whole answer refusing it. Runs before the handler's CSRF check, so
// a bad body is refused as a bad body whatever its headers.
template <class R>
boost::asio::awaitable<std::expected<R, httpd::StringResponse>> read_json_body(WebRequest& req) {
  auto bytes = co_await json_body_bytes(req);
  if (auto* refused = std::get_if<httpd::StringResponse>(&bytes)) co_return std::unexpected(std::move(*refused));
  auto record = records::read_record<R>(std::get<std::string>(bytes));
  if (!record) co_return std::unexpected(record_refusal(record.error()));
  co_return std::move(*record);
}

}  // namespace quarn::webd
