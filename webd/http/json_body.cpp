/*
 * Turns a request's body into bytes or a finished refusal, and a record fault into a 400 or 422;
 * read_json_body awaits json_body_bytes first and calls record_refusal only when those bytes do
 * not read as the record.
 */
#include "webd/http/json_body.hpp"

#include "core/httpd/reply.hpp"
#include "core/httpd/route_rules.hpp"
#include "core/httpd/routes.hpp"

namespace quarn::webd {

httpd::StringResponse text_reply(unsigned status, std::string_view text) {
  return httpd::plain_text_reply(status, text);
}

boost::asio::awaitable<std::variant<std::string, httpd::StringResponse>> json_body_bytes(WebRequest& req) {
  const auto content_type = req.ex.header("content-type");
  const auto visible = [](std::string_view v) {
    for (unsigned char c : v)
      if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
  };
  // A missing header is refused like a wrong one: without Content-Type even valid JSON gets 415.
  if (!content_type || !visible(*content_type) || !httpd::is_json_content_type(*content_type))
    co_return text_reply(415, "Expected request with `Content-Type: application/json`");
  // Copied, not moved, so the request keeps its body and a second call gets the same bytes.
  if (req.body) co_return *req.body;
  auto body = co_await req.ex.read_body(httpd::WHOLE_BODY_LIMIT);
  if (!body) {
    // Invalid is taken as "past the limit"; other kinds answer 400 with their own message.
    if (body.error().kind == ErrorKind::Invalid)
      co_return text_reply(413, "Failed to buffer the request body: length limit exceeded");
    co_return text_reply(400, "Failed to buffer the request body: " + body.error().message);
  }
  co_return std::move(*body);
}

httpd::StringResponse record_refusal(const records::RecordFault& fault) {
  if (fault.malformed) return text_reply(400, "Failed to parse the request body as JSON: " + fault.text());
  return text_reply(422, "Failed to deserialize the JSON body into the target type: " + fault.text());
}

}  // namespace quarn::webd
