/*
 * Carries the brand's name and picture between the page and the hub. Each public handler passes a
 * private coroutine, which works out the whole reply, to relay_reply. Those coroutines share one
 * order: judge the request where there is something to judge, build a cloud client from the
 * daemon's state, await a single cloud call and turn its result into a reply. A refusal returns
 * before the client is built, so a bad request causes no cloud call.
 */
#include "webd/cloud/cloud_branding.hpp"

#include <utility>
#include <variant>

#include <fmt/core.h>

#include "cloud/brand.hpp"
#include "core/display_text.hpp"
#include "core/httpd/status.hpp"
#include "webd/cloud/cloud_relay.hpp"
#include "webd/cloud/cloud_sharing_requests.hpp"

namespace quarn::webd {

namespace asio = boost::asio;

namespace {

// The comparison is exact, so a caller that wants to ignore case has to lower-case the text first,
// as logo_media_type does.
bool logo_type(std::string_view mime) { return mime == "image/png" || mime == "image/jpeg" || mime == "image/webp"; }

// Empty text passes. Control characters other than tab fail, and so do DEL (0x7F) and each byte
// from 0x80 up.
bool visible_ascii(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Shared by the routes that read or change the brand, so a change answers with the brand its cloud
// call returned, in the same form as a read.
httpd::StringResponse brand_answer(const cloud::CloudResult<quarn::records::Branding>& brand) {
  return brand ? branding_reply(*brand) : cloud_error_json(brand.error());
}

CloudReply get_reply(WebRequest& req) {
  const auto client = route_cloud_client(req.state);
  auto reading = cloud::get_branding(client);
  const auto brand = co_await std::move(reading);
  co_return brand_answer(brand);
}

CloudReply set_reply(WebRequest& req) {
  auto reading = read_cloud_body<records::BrandNameReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  const auto client = route_cloud_client(req.state);
  // The name is only trimmed here; an empty one is passed on like any other and not refused.
  auto naming = cloud::set_brand_name(client, trimmed(body->name));
  const auto brand = co_await std::move(naming);
  co_return brand_answer(brand);
}

CloudReply upload_reply(WebRequest& req) {
  // The table has read the body already, within the daemon's limit: the picture is judged only
  // once the CSRF token is known good.
  if (auto refused = check_csrf(req, req.route.csrf)) co_return std::move(*refused);
  // Beast gives an empty value for a missing header, which ends as an empty type and is refused as
  // unsupported.
  const auto header = req.ex.request()[boost::beast::http::field::content_type];
  const std::string type = logo_media_type(std::string_view(header.data(), header.size()));
  if (!logo_type(type)) co_return json_error("unsupported image type (use PNG, JPEG or WebP)");
  // Takes the bytes out of the request without a copy, so `req.body` must not be read after this.
  std::string bytes = req.body ? std::move(*req.body) : std::string();
  if (bytes.empty()) co_return json_error("empty image");
  // The limit itself is allowed: 524288 bytes pass and 524289 are refused.
  if (bytes.size() > LOGO_LIMIT)
    co_return json_error(fmt::format("logo too large ({}; max {})", format_size(bytes.size()),
                                     format_size(LOGO_LIMIT)));
  const auto client = route_cloud_client(req.state);
  auto uploading = cloud::upload_brand_logo(client, std::move(bytes), type);
  const auto brand = co_await std::move(uploading);
  co_return brand_answer(brand);
}

CloudReply delete_reply(WebRequest& req) {
  // Any JSON document will do, and none of it is read.
  auto reading = json_body_bytes(req);
  auto bytes = co_await std::move(reading);
  // The variant holds either the body's bytes or a refusal that is ready to send.
  if (auto* refused = std::get_if<httpd::StringResponse>(&bytes)) co_return std::move(*refused);
  // A body that does not parse is answered with the parser's message and position before the CSRF
  // token is looked at.
  if (auto parsed = json::parse(std::get<std::string>(bytes)); !parsed)
    co_return record_refusal(records::RecordFault{true, parsed.error().message, parsed.error().line, parsed.error().column});
  if (auto refused = check_csrf(req, req.route.csrf)) co_return std::move(*refused);
  const auto client = route_cloud_client(req.state);
  auto deleting = cloud::delete_brand_logo(client);
  const auto brand = co_await std::move(deleting);
  co_return brand_answer(brand);
}

CloudReply logo_reply(WebRequest& req) {
  const auto client = route_cloud_client(req.state);
  auto fetching = cloud::fetch_brand_logo(client);
  auto logo = co_await std::move(fetching);
  if (!logo) co_return cloud_error_json(logo.error());
  // The call succeeded but the brand has no picture, which is a 404 of its own and not a cloud
  // error.
  if (!*logo) {
    json::Object o;
    o.set("error", "no logo");
    o.set("ok", false);
    o.set("status", 404);
    co_return httpd::json_reply(404, json::to_string(json::Value(std::move(o))));
  }
  httpd::StringResponse res;
  res.result(200);
  // Exact case only: a type the page would not show as a picture goes as plain bytes.
  const std::string& type = (*logo)->media_type;
  res.set(boost::beast::http::field::content_type, logo_type(type) ? type : std::string("application/octet-stream"));
  // Keeps the browser from showing a stored copy after the picture has been replaced or deleted.
  res.set(boost::beast::http::field::cache_control, "no-store");
  res.body() = std::move((*logo)->bytes);
  co_return res;
}

}  // namespace

std::string logo_media_type(std::string_view content_type) {
  // One bad byte anywhere rejects the whole header, even in the parameters after the ";".
  if (!visible_ascii(content_type)) return {};
  // Without a ";" find returns npos and substr keeps all of the text. "Image/PNG; q=1" ends as
  // "image/png".
  std::string type(trim_white_space(content_type.substr(0, content_type.find(';'))));
  for (char& c : type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return type;
}

httpd::StringResponse branding_reply(const quarn::records::Branding& brand) { return cloud_ok(quarn::records::branding_json(brand)); }

// The reply coroutine holds `req` by reference, so it is awaited here to its end and not detached.
// The handlers below do the same.
asio::awaitable<void> api_cloud_branding_get(WebRequest& req) {
  auto replying = relay_reply(req, get_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_branding_set(WebRequest& req) {
  auto replying = relay_reply(req, set_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_logo_get(WebRequest& req) {
  auto replying = relay_reply(req, logo_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_logo_upload(WebRequest& req) {
  auto replying = relay_reply(req, upload_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_logo_delete(WebRequest& req) {
  auto replying = relay_reply(req, delete_reply(req));
  co_await std::move(replying);
}

}  // namespace quarn::webd
