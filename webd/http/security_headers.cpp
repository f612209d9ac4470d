#include "webd/http/security_headers.hpp"

#include <string>

#include "core/httpd/reply.hpp"
#include "core/httpd/status.hpp"
#include "core/json_writer.hpp"
#include "webd/http/guard.hpp"
#include "webd/http/web_request.hpp"

namespace quarn::webd {

void security_headers(httpd::StringResponse& res) {
  namespace http = httpd::http;
  // set() drops every earlier value of the name and appends the new one after the other headers.
  res.set(http::field::x_frame_options, "DENY");
  res.set("content-security-policy", CONTENT_SECURITY_POLICY);
  res.set("x-content-type-options", "nosniff");
  res.set("referrer-policy", "no-referrer");
}

namespace {

bool is_header_text(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

}  // namespace

std::optional<httpd::StringResponse> check_csrf(const WebRequest& req, std::string_view refusal) {
  const auto& fields = req.ex.request();
  const auto it = fields.find(CSRF_HEADER);
  if (it != fields.end()) {
    const std::string_view presented(it->value().data(), it->value().size());
    if (is_header_text(presented) && same_token(presented, req.state.csrf_token)) return std::nullopt;
  }
  return httpd::plain_text_reply(403, refusal);
}

boost::asio::awaitable<void> get_csrf(WebRequest& req) {
  std::string body;
  json::Writer(body).begin_object().key("csrf").string(req.state.csrf_token).end_object();
  auto res = httpd::json_reply(200, std::move(body));
  // The token is for this page load only; no cache keeps it.
  res.set(httpd::http::field::cache_control, "no-store");
  co_await req.respond(std::move(res));
}

}  // namespace quarn::webd
