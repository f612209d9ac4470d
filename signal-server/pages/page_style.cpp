/*
 * Builds the shared style sheet's reply from the embedded page.css, whose asset entry supplies the
 * body, the content type and the ETag, and offers it through a one-row route table.
 */
#include "signal-server/pages/page_style.hpp"

#include <string>

#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/pages/page_assets.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> serve_style(HubRequest& req) {
  StringResponse reply = page_style_reply();
  co_await req.ex.respond(std::move(reply));
}

}  // namespace

StringResponse page_style_reply() {
  const EmbeddedAsset* sheet = find_embedded_asset(page_assets(), "page.css");
  StringResponse res;
  res.result(http::status::ok);
  res.set(http::field::content_type, sheet->content_type);
  res.set(http::field::etag, sheet->etag);
  res.body() = std::string(sheet->bytes);
  return public_page_headers(std::move(res), "no-cache");
}

std::span<const Route> page_style_routes() {
  // Static because the returned span only points at the rows, which have to outlive this call.
  static constexpr Route ROWS[] = {
      {Method::Get, PAGE_STYLE_PATH, Guard::Public, BodyRule::None, serve_style},
  };
  return ROWS;
}

}  // namespace quarn::hub
