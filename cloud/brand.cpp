/*
 * Reads and changes an account's branding, a name and a logo, through the hub's /branding
 * addresses. The calls that answer with branding data share brand_request, which sends, passes on
 * a failure and decodes the reply. Fetching the logo takes its own path, because the reply is raw
 * image bytes and a missing logo is a normal answer. Errors come back as values in CloudResult.
 */
#include "cloud/brand.hpp"

#include <fmt/core.h>

#include "cloud/request.hpp"
#include "core/display_text.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace quarn::cloud {

namespace asio = boost::asio;

namespace {

// An exact comparison: "image/PNG" or a type with parameters does not match, so callers trim the
// text first.
bool logo_type(std::string_view mime) { return mime == "image/png" || mime == "image/jpeg" || mime == "image/webp"; }

CloudError bad_response(const json::JsonError& e) { return CloudError::message(ErrorKind::Invalid, "bad response: " + e.text()); }

// Accepts tab and the range from space to tilde; an empty text passes. The cast matters where char
// is signed: a byte such as 0xE9 would otherwise be negative.
bool visible_ascii(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// The request is taken by value and lives in the coroutine, but the client is only referenced, so
// it must stay alive until the awaiting ends.
asio::awaitable<CloudResult<Branding>> brand_request(const CloudClient& client, http::StreamRequest request) {
  auto sending = cloud_request(client, std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto brand = decode_branding(*reply);
  if (!brand) co_return std::unexpected(bad_response(brand.error()));
  co_return std::move(*brand);
}

}  // namespace

// Type and size are checked before anything is sent, so a refused logo costs no request. A logo of
// exactly LOGO_MAX_BYTES is still accepted.
asio::awaitable<CloudResult<Branding>> upload_brand_logo(const CloudClient& client, std::string bytes,
                                                         std::string media_type) {
  const std::string mime(trim_white_space(media_type));
  if (!logo_type(mime))
    co_return std::unexpected(CloudError::message(
        ErrorKind::Invalid, fmt::format("unsupported image type {} (use PNG, JPEG or WebP)", mime)));
  if (bytes.size() > LOGO_MAX_BYTES)
    co_return std::unexpected(CloudError::message(
        ErrorKind::Invalid,
        fmt::format("logo too large ({}; max {})", format_size(bytes.size()), format_size(LOGO_MAX_BYTES))));
  http::StreamRequest r;
  r.method = "PUT";
  r.url = client.base_url + "/branding/logo";
  r.headers.push_back({"Content-Type", mime});
  // Must come before the body is moved out below; afterwards bytes.size() would no longer give the
  // logo's size.
  r.headers.push_back({"x-quarn-size", std::to_string(bytes.size())});
  r.body = std::move(bytes);
  auto sending = brand_request(client, std::move(r));
  co_return co_await std::move(sending);
}

asio::awaitable<CloudResult<Branding>> get_branding(const CloudClient& client) {
  http::StreamRequest r;
  r.url = client.base_url + "/branding";
  auto sending = brand_request(client, std::move(r));
  co_return co_await std::move(sending);
}

asio::awaitable<CloudResult<Branding>> set_brand_name(const CloudClient& client, std::string name) {
  std::string body;
  json::Writer(body).begin_object().key("name").string(name).end_object();
  auto sending = brand_request(client, json_hub_request(client, "PUT", "/branding", std::move(body)));
  co_return co_await std::move(sending);
}

asio::awaitable<CloudResult<Branding>> delete_brand_logo(const CloudClient& client) {
  http::StreamRequest r;
  r.method = "DELETE";
  r.url = client.base_url + "/branding/logo";
  auto sending = brand_request(client, std::move(r));
  co_return co_await std::move(sending);
}

// An unset optional means that there is no logo, which is a success; errors are kept for failed
// requests and refusals. The limit applies to the body that is read.
asio::awaitable<CloudResult<std::optional<BrandLogo>>> fetch_brand_logo(const CloudClient& client, std::size_t limit) {
  http::StreamRequest r;
  r.url = client.base_url + "/branding/logo";
  auto sending = send_authorized(client, std::move(r));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Has to precede the general status check, which would turn 404 into an error.
  if (response->status == 404) co_return std::nullopt;
  if (response->status < 200 || response->status > 299) {
    CloudError refused = co_await read_cloud_reply(*response);
    co_return std::unexpected(std::move(refused));
  }
  BrandLogo logo;
  // Drops parameters: "image/png; q=1" becomes "image/png". Without a semicolon, find gives npos
  // and the whole text is kept. A missing header, or one with other characters, leaves media_type
  // as it was and the logo is still returned.
  if (const auto type = response->header("content-type"); type && visible_ascii(*type))
    logo.media_type = std::string(trim_white_space(std::string_view(*type).substr(0, type->find(';'))));
  auto reading = response->read_all(limit);
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected(CloudError::from(body.error(), "logo"));
  logo.bytes = std::move(*body);
  co_return logo;
}

}  // namespace quarn::cloud
