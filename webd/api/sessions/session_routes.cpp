#include "webd/api/sessions/session_routes.hpp"

#include <string>

#include "core/code.hpp"
#include "core/json_writer.hpp"
#include "core/settings/settings.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/web_request.hpp"

namespace quarn::webd {

namespace {

namespace http = httpd::http;

httpd::StringResponse no_store(httpd::StringResponse res) {
  res.set(http::field::cache_control, "no-store");
  return res;
}

}  // namespace

boost::asio::awaitable<void> get_gencode(WebRequest& req) {
  const bool words = load_settings().gen_words.value_or(false);
  std::string body;
  json::Writer(body).begin_object().key("code").string(words ? generate_word_code() : generate_code()).end_object();
  co_await req.respond(no_store(json_reply(200, std::move(body))));
}

}  // namespace quarn::webd
